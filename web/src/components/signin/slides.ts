// The slides of the sign-in page's feature carousel.
export interface Slide {
  title: string
  text: string
}

export const LOGIN_SLIDES: readonly Slide[] = [
  { title: '1. Plan Phase', text: 'Set your goals, organize your tasks, and prepare for a focused work session. ' },
  { title: '2. Attack Phase', text: 'Stay present, minimize distractions, and make meaningful progress on your tasks.' },
  {
    title: '3. Celebrate Phase',
    text: 'Review what you accomplished, track your performance, and build momentum for the next session.',
  },
]
