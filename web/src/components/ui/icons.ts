// The pages' own icons, drawn inline in the text colour, so that no icon depends on a font of the
// machine (a symbol the fonts lack would be drawn as an empty box).
import { h, type FunctionalComponent, type VNode } from 'vue'

type Shape = [tag: string, attributes: Record<string, string | number>]

/** An icon of outlined shapes on a 24-unit grid; `size` in pixels. */
export function icon(shapes: Shape[], size = 16, filled = false): FunctionalComponent<{ size?: number }> {
  const draw: FunctionalComponent<{ size?: number }> = (props): VNode =>
    h(
      'svg',
      {
        class: 'icon',
        width: props.size ?? size,
        height: props.size ?? size,
        viewBox: '0 0 24 24',
        fill: filled ? 'currentColor' : 'none',
        stroke: filled ? 'none' : 'currentColor',
        'stroke-width': 2,
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
        'aria-hidden': 'true',
        style: 'flex: none; vertical-align: -0.15em',
      },
      shapes.map(([tag, attributes]) => h(tag, attributes)),
    )
  draw.props = ['size']
  return draw
}

const path = (d: string): Shape => ['path', { d }]
const circle = (cx: number, cy: number, r: number): Shape => ['circle', { cx, cy, r }]

export const InfoIcon = icon([circle(12, 12, 9), path('M12 11v5M12 8h.01')])
export const SpeakerIcon = icon([path('M4 9h4l5-4v14l-5-4H4z'), path('M16.5 9a4 4 0 0 1 0 6M19 6a8 8 0 0 1 0 12')])
export const LungsIcon = icon([
  path('M12 3v8M12 11l-3 2.5M12 11l3 2.5'),
  path('M9 7.5C6 7.5 3.5 13 3.5 17.5c0 1.7 1 2.5 2.5 2.5 2 0 3-1 3-3z'),
  path('M15 7.5c3 0 5.5 5.5 5.5 10 0 1.7-1 2.5-2.5 2.5-2 0-3-1-3-3z'),
])
export const PlayIcon = icon([path('M7 4.5v15l12.5-7.5z')], 14, true)
export const PauseIcon = icon([['rect', { x: 6, y: 5, width: 4, height: 14, rx: 1 }], ['rect', { x: 14, y: 5, width: 4, height: 14, rx: 1 }]], 14, true)
export const PreviousIcon = icon([path('M18 5v14L8 12z'), ['rect', { x: 5, y: 5, width: 2.5, height: 14, rx: 1 }]], 14, true)
export const NextIcon = icon([path('M6 5v14l10-7z'), ['rect', { x: 16.5, y: 5, width: 2.5, height: 14, rx: 1 }]], 14, true)
export const RepeatIcon = icon([path('M17 2l4 4-4 4'), path('M3 11V9a3 3 0 0 1 3-3h15'), path('M7 22l-4-4 4-4'), path('M21 13v2a3 3 0 0 1-3 3H3')], 14)
export const MenuIcon = icon([path('M4 6h16M4 12h16M4 18h16')], 14)
export const MedalIcon = icon([path('M8.5 10.5 6 3h4l2 4 2-4h4l-2.5 7.5'), circle(12, 15.5, 5.5), path('M12 13v5')])
export const LockIcon = icon([['rect', { x: 5, y: 11, width: 14, height: 10, rx: 2 }], path('M8 11V7a4 4 0 0 1 8 0v4')])
export const TrashIcon = icon([path('M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3')])
export const DownloadIcon = icon([path('M12 4v11M7 10l5 5 5-5M5 20h14')])
export const UploadIcon = icon([path('M12 20V9M7 14l5-5 5 5M5 4h14')])
export const CompassIcon = icon([circle(12, 12, 9), path('M15.5 8.5l-2 5-5 2 2-5z')])
export const PersonIcon = icon([circle(12, 8, 4), path('M4 21c0-4 3.6-6 8-6s8 2 8 6')])
export const ExpandIcon = icon([path('M14 4h6v6M10 20H4v-6M20 4l-7 7M4 20l7-7')], 14)
export const WaveIcon = icon([path('M2 12c2.5-5 5-5 7.5 0s5 5 7.5 0 3.5-3.5 5-2')])
export const SparkleIcon = icon([path('M12 2.5l2.3 7.2 7.2 2.3-7.2 2.3-2.3 7.2-2.3-7.2L2.5 12l7.2-2.3z')], 16, true)
