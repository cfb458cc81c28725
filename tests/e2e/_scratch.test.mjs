import { after, before, test } from 'node:test';
import { endDemo, openMain, openLobby, startSignedIn } from './lib/demo.mjs';
import { goTo } from './lib/ui.mjs';
import { layoutProblems, screenshot, useAppearance } from './lib/layout.mjs';
let cloud, app;
before(async () => { ({ cloud, app } = await startSignedIn({ at: '13:00' })); });
after(() => endDemo({ cloud, app }));
const pages = [['/main', 'dashboard'], ['/lobby', 'lobby'], ['/ranking', null], ['/achievement', null], ['/account', null], ['/permission', null], ['/blocked', null], ['/developer', null], ['/ai-test', null]];
test('scratch', async () => {
  const { session } = app;
  await openMain(app);
  for (const [p] of pages) {
    await goTo(session, p);
    await new Promise((r) => setTimeout(r, 1500));
    for (const dark of [false, true]) {
      await useAppearance(session, dark);
      await new Promise((r) => setTimeout(r, 300));
      await screenshot(session, `${p}-${dark ? 'dark' : 'light'}`);
      console.log(p, dark, JSON.stringify(await layoutProblems(session, { dark }), null, 1));
    }
  }
});
