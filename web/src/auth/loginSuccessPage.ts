// The page the loopback listener shows in the browser tab that the sign-in redirect reached:
// static HTML with the wordmark in the top-left corner and, in the middle, an illustration that
// carries the success message. No script and no link back.
export const LOGIN_SUCCESS_HTML = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Login Successful</title>
<style>
  html, body { margin: 0; height: 100%; background: #f5f7fa; font-family: -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
  .wordmark { position: absolute; top: 24px; left: 24px; width: 152px; height: 19px; }
  .center { height: 100%; display: flex; align-items: center; justify-content: center; }
  .illustration { width: 406px; height: 183px; }
</style>
</head>
<body>
<svg class="wordmark" width="152" height="19" viewBox="0 0 152 19" role="img" aria-label="Tarnwell">
  <circle cx="9.5" cy="9.5" r="9" fill="#111"/>
  <circle cx="9.5" cy="9.5" r="5.5" fill="none" stroke="#fff" stroke-width="2"/>
  <circle cx="9.5" cy="9.5" r="2" fill="#f2b705"/>
  <text x="26" y="15" font-size="16" font-weight="700" fill="#111" letter-spacing="1">TARNWELL</text>
</svg>
<div class="center">
  <svg class="illustration" width="406" height="183" viewBox="0 0 406 183" role="img" aria-label="Login Successful. You can close this tab and return to Tarnwell.">
    <rect x="1" y="1" width="404" height="181" rx="16" fill="#fff" stroke="#e3e8ef" stroke-width="2"/>
    <circle cx="203" cy="58" r="30" fill="#1f8a4c"/>
    <path d="M189 58 l10 10 l18 -20" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>
    <text x="203" y="122" text-anchor="middle" font-size="22" font-weight="700" fill="#111">Login Successful</text>
    <text x="203" y="152" text-anchor="middle" font-size="14" fill="#5b6573">You can close this tab and return to Tarnwell.</text>
  </svg>
</div>
</body>
</html>
`
