// Badge artwork, drawn here as small SVGs: tier frames, category glyphs, the title-tier images and
// animated category pictures. Rank tiers are the Focus Flow Score badges and titles take the title
// icons, both from the dashboard's one set (`@/dashboard/artwork`), so a badge or a title looks
// the same wherever it is shown.
import { BADGE_IMAGES } from '@/dashboard/artwork'
import type { BadgeName } from '@/dashboard/standing'

const svgUrl = (body: string, box = 64): string =>
  `data:image/svg+xml;utf8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${box} ${box}">${body}</svg>`)}`

/** Frame colours: base (locked or tier 0), then tiers 1 … 5. */
export const TIER_COLORS = ['#cbd5e1', '#b45309', '#94a3b8', '#eab308', '#14b8a6', '#a855f7'] as const

const hexagon = 'M32 3 L57 17.5 L57 46.5 L32 61 L7 46.5 L7 17.5 Z'

/** The frame image of a tier (1 … 5); any other tier gives the base frame. */
export function frameUrl(tier: number): string {
  const color = tier >= 1 && tier <= 5 ? TIER_COLORS[tier]! : TIER_COLORS[0]
  return svgUrl(
    `<path d="${hexagon}" fill="${color}" opacity="0.25"/><path d="${hexagon}" fill="none" stroke="${color}" stroke-width="4"/>`,
  )
}

/** Category glyphs as SVG bodies on a 64 box. */
const GLYPHS: Record<string, string> = {
  attendance:
    '<rect x="12" y="16" width="40" height="36" rx="4" fill="none" stroke="currentColor" stroke-width="5"/><path d="M12 26h40M22 10v10M42 10v10" stroke="currentColor" stroke-width="5"/>',
  tasks: '<path d="M14 34 L27 47 L51 19" fill="none" stroke="currentColor" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>',
  focus: '<circle cx="32" cy="32" r="20" fill="none" stroke="currentColor" stroke-width="5"/><circle cx="32" cy="32" r="8" fill="currentColor"/>',
  streak: '<path d="M32 6 C40 20 50 26 48 40 C46 52 38 58 32 58 C24 58 16 52 16 42 C16 32 24 28 26 18 C30 24 32 28 32 32 C36 26 36 16 32 6 Z" fill="currentColor"/>',
}

export const ANIMATED_CATEGORIES = ['attendance', 'focus', 'streak', 'tasks'] as const
export const isAnimatedCategory = (category: string): boolean => (ANIMATED_CATEGORIES as readonly string[]).includes(category)

export function glyphUrl(category: string, color = '#1e293b'): string | undefined {
  const glyph = GLYPHS[category]
  return glyph ? svgUrl(glyph.replaceAll('currentColor', color)) : undefined
}

export const lockUrl = svgUrl(
  '<rect x="14" y="28" width="36" height="28" rx="4" fill="#8590a3"/><path d="M22 28v-8a10 10 0 0 1 20 0v8" fill="none" stroke="#8590a3" stroke-width="6"/>',
)

function medal(label: string, color: string, ring: string): string {
  return svgUrl(
    `<circle cx="32" cy="32" r="28" fill="${ring}"/><circle cx="32" cy="32" r="22" fill="${color}"/>` +
      `<text x="32" y="38" font-family="sans-serif" font-size="16" font-weight="700" text-anchor="middle" fill="#fff">${label}</text>`,
  )
}

const RANK_ORDER: readonly BadgeName[] = ['Starter', 'Beginner', 'Emergent', 'Proficient', 'Distinguished', 'Master', 'Master']
const TITLE_TIERS = [1, 2, 3, 4].map((tier) => medal('★'.repeat(tier), ['#b45309', '#94a3b8', '#eab308', '#a855f7'][tier - 1]!, '#fef3c7'))

/** Tier image for rank (and getting-started) tiers 1 … 7, the Focus Flow Score badges, and title tiers 1 … 4. */
export function getIconUrl(category: string, tier: number | null | undefined): string | undefined {
  if (tier === null || tier === undefined || !Number.isInteger(tier)) return undefined
  if (category === 'rank' || category === 'getting-started') {
    const name = RANK_ORDER[tier - 1]
    return name ? BADGE_IMAGES[name] : undefined
  }
  if (category === 'title') return TITLE_TIERS[tier - 1]
  return undefined
}

/** The animated category picture (inline SVG text) for tiers 1 … 5 of the four badge categories. */
export function getRawIcon(category: string, tier: number | null | undefined): string | undefined {
  if (!isAnimatedCategory(category) || tier === null || tier === undefined || tier < 1 || tier > 5 || !Number.isInteger(tier)) {
    return undefined
  }
  const color = TIER_COLORS[tier]!
  const glyph = GLYPHS[category]!.replaceAll('currentColor', '#fff')
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="100%" height="100%" data-category="${category}" data-tier="${tier}">` +
    `<path d="${hexagon}" fill="${color}"><animate attributeName="opacity" values="1;0.75;1" dur="2s" repeatCount="indefinite"/></path>` +
    `<g transform="translate(16 16) scale(0.5)">${glyph}<animateTransform attributeName="transform" type="scale" additive="sum" values="1;1.08;1" dur="2s" repeatCount="indefinite"/></g>` +
    `</svg>`
  )
}
