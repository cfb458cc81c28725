// Where a tour's card goes: above the framed element when it fits there, else below it, else
// over the element's top; always inside the window with a margin, so its buttons stay reachable.

export interface Box {
  top: number
  left: number
  width: number
  height: number
}

export interface Size {
  width: number
  height: number
}

export const CARD_MARGIN = 8

export function placeTourCard(frame: Box, card: Size, viewport: Size, margin = CARD_MARGIN): { top: number; left: number } {
  const above = frame.top - margin - card.height
  const below = frame.top + frame.height + margin
  let top: number
  if (above >= margin) top = above
  else if (below + card.height <= viewport.height - margin) top = below
  else top = Math.max(margin, frame.top)
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high))
  return {
    top: clamp(top, margin, Math.max(margin, viewport.height - margin - card.height)),
    left: clamp(frame.left, margin, Math.max(margin, viewport.width - margin - card.width)),
  }
}
