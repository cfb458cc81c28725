// Title icons and Focus Flow Score badges: small generated SVG images of our own.
import type { BadgeName } from './standing'

function svgUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`
}

/** A round medal with a coloured ring and a short mark in the middle. */
function medal(ring: string, fill: string, mark: string): string {
  return svgUrl(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
      `<circle cx="32" cy="32" r="29" fill="${fill}" stroke="${ring}" stroke-width="5"/>` +
      `<text x="32" y="40" text-anchor="middle" font-family="sans-serif" font-size="22" font-weight="700" fill="${ring}">${mark}</text>` +
      `</svg>`,
  )
}

const ROOKIE = medal('#4a9d5b', '#e6f4e9', 'R')

const TITLE_ICONS: Record<string, string> = {
  'title-committed': medal('#3b6fd8', '#e7eefc', 'C'),
  'title-completionist': medal('#8a4fd1', '#f1e9fb', '%'),
  'title-consistency-builder': medal('#2a9d8f', '#e2f4f2', 'CB'),
  'title-dedicated': medal('#d8743b', '#fcefe6', 'D'),
  'title-deep-work-sprinter': medal('#1f7a8c', '#e1f1f4', 'DW'),
  'title-efficient-operator': medal('#5c6bc0', '#eaecf8', 'EO'),
  'title-executioner': medal('#b23a48', '#f8e6e8', 'X'),
  'title-getting-started': medal('#7cb342', '#eef6e4', 'GS'),
  'title-greenie': ROOKIE,
  'title-iron-discipline': medal('#546e7a', '#eaeef0', 'ID'),
  'title-legendary-focus': medal('#c9a227', '#fbf5dc', 'LF'),
  'title-marathoner': medal('#e65100', '#fdece1', 'M'),
  'title-no-excuses': medal('#ad1457', '#f9e3ec', 'NE'),
  'title-on-a-roll': medal('#00897b', '#dff3f1', 'OR'),
  'title-power-user': medal('#6a1b9a', '#f0e4f6', 'PU'),
  'title-productivity-ace': medal('#0277bd', '#e0eff8', 'PA'),
  'title-relentless': medal('#c62828', '#fae5e5', 'RL'),
  'title-session-rookie': ROOKIE,
  'title-task-slayer': medal('#4e342e', '#f1ebe9', 'TS'),
  'title-task-starter': medal('#689f38', '#edf5e5', 'T'),
  'title-unstoppable': medal('#283593', '#e6e8f5', 'U'),
}

/** The icon of a title id, or undefined for an id without one. */
export function getTitleIconUrl(id: unknown): string | undefined {
  return typeof id === 'string' && Object.prototype.hasOwnProperty.call(TITLE_ICONS, id) ? TITLE_ICONS[id] : undefined
}

function shield(colour: string, light: string, stars: number): string {
  const starMarks = Array.from({ length: stars }, (_, n) => {
    const x = 32 + (n - (stars - 1) / 2) * 10
    return `<circle cx="${x}" cy="34" r="3.5" fill="${colour}"/>`
  }).join('')
  return svgUrl(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
      `<path d="M32 4 L56 13 V31 C56 46 45 55 32 60 C19 55 8 46 8 31 V13 Z" fill="${light}" stroke="${colour}" stroke-width="4"/>` +
      starMarks +
      `</svg>`,
  )
}

export const BADGE_IMAGES: Record<BadgeName, string> = {
  Starter: shield('#8d9aa8', '#eef1f4', 1),
  Beginner: shield('#4a9d5b', '#e6f4e9', 2),
  Emergent: shield('#2a9d8f', '#e2f4f2', 3),
  Proficient: shield('#3b6fd8', '#e7eefc', 3),
  Distinguished: shield('#8a4fd1', '#f1e9fb', 4),
  Master: shield('#c9a227', '#fbf5dc', 5),
}
