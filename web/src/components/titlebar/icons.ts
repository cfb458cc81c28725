// Small title-bar marks drawn inline.
import { h, type FunctionalComponent } from 'vue'

const svg = (children: ReturnType<typeof h>[]) =>
  h('svg', { width: 14, height: 14, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': 2, 'aria-hidden': 'true' }, children)

export const ShieldMark: FunctionalComponent = () => svg([h('path', { d: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z' })])
export const CoachMark: FunctionalComponent = () =>
  svg([h('circle', { cx: 12, cy: 12, r: 8 }), h('path', { d: 'M9 10h.01M15 10h.01M9 15c1.5 1 4.5 1 6 0' })])
export const MinimizeMark: FunctionalComponent = () => svg([h('path', { d: 'M5 12h14' })])
export const MaximizeMark: FunctionalComponent = () => svg([h('rect', { x: 5, y: 5, width: 14, height: 14 })])
export const CloseMark: FunctionalComponent = () => svg([h('path', { d: 'M6 6l12 12M18 6L6 18' })])
