// The camera preview dialog's texts.
export const PREVIEW_TEXTS = {
  title: 'Camera Preview',
  intro: 'Preview your camera to ensure accurate presence tracking.',
  initializing: 'Initializing presence detection...',
  tipsTooltip: 'Tips for high presence score',
  tips: [
    "• Make sure you're in front of your device.",
    '• Make sure your face is visible.',
    '• Avoid using your camera for other applications.',
  ],
  tipsClosing: "You're doing great — keep it up!",
  loading: 'Loading camera...',
  switching: 'Switching camera...',
  active: 'Presence detection is active.',
  close: 'Close',
} as const
