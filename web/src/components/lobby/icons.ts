// Small marks of the lobby, drawn inline.
import { h, type FunctionalComponent } from 'vue'

const svg = (children: ReturnType<typeof h>[], size = 16) =>
  h(
    'svg',
    { width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' },
    children,
  )

export const BackMark: FunctionalComponent = () => svg([h('path', { d: 'M15 18l-6-6 6-6' })])
export const NextMark: FunctionalComponent = () => svg([h('path', { d: 'M9 18l6-6-6-6' })])
export const SearchMark: FunctionalComponent = () => svg([h('circle', { cx: 11, cy: 11, r: 7 }), h('path', { d: 'M20 20l-3.5-3.5' })])
export const FilterMark: FunctionalComponent = () => svg([h('path', { d: 'M4 5h16l-6 8v6l-4-2v-4z' })])
export const ListMark: FunctionalComponent = () => svg([h('path', { d: 'M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01' })])
export const CalendarMark: FunctionalComponent = () =>
  svg([h('rect', { x: 3, y: 5, width: 18, height: 16, rx: 2 }), h('path', { d: 'M3 10h18M8 3v4M16 3v4' })])
export const SmallCalendarMark: FunctionalComponent = () =>
  svg([h('rect', { x: 3, y: 5, width: 18, height: 16, rx: 2 }), h('path', { d: 'M3 10h18M8 3v4M16 3v4' })], 12)
export const InfoMark: FunctionalComponent = () => svg([h('circle', { cx: 12, cy: 12, r: 9 }), h('path', { d: 'M12 11v5M12 8h.01' })])
export const GearMark: FunctionalComponent = () =>
  svg([h('circle', { cx: 12, cy: 12, r: 3 }), h('path', { d: 'M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1' })])
export const ClockMark: FunctionalComponent = () => svg([h('circle', { cx: 12, cy: 12, r: 9 }), h('path', { d: 'M12 7v5l3 2' })], 14)
export const BoltMark: FunctionalComponent = () => svg([h('path', { d: 'M13 2L4 14h7l-1 8 9-12h-7z' })], 14)
export const GlobeMark: FunctionalComponent = () =>
  svg([h('circle', { cx: 12, cy: 12, r: 9 }), h('path', { d: 'M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18' })], 14)
export const LockMark: FunctionalComponent = () =>
  svg([h('rect', { x: 5, y: 11, width: 14, height: 10, rx: 2 }), h('path', { d: 'M8 11V7a4 4 0 0 1 8 0v4' })], 14)
export const PlusMark: FunctionalComponent = () => svg([h('path', { d: 'M12 5v14M5 12h14' })])
