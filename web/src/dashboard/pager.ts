// The data table's pager: page count and which moves are allowed.

/**
 * Number of pages for `totalItems` rows of `pageSize`. An empty list still has one page, so the
 * pager never reads "Page 1 of 0".
 */
export function pageCount(totalItems: number, pageSize: number): number {
  if (!Number.isFinite(totalItems) || !Number.isFinite(pageSize) || pageSize <= 0) return 1
  return Math.max(1, Math.ceil(totalItems / pageSize))
}

export interface PagerState {
  text: string
  first: boolean
  previous: boolean
  next: boolean
  last: boolean
}

/** The pager text and which buttons are enabled. */
export function pagerState(currentPage: number, pageSize: number, totalItems: number): PagerState {
  const pages = pageCount(totalItems, pageSize)
  return {
    text: `Page ${currentPage} of ${pages}`,
    first: currentPage > 1,
    previous: currentPage > 1,
    next: currentPage < pages,
    last: currentPage < pages,
  }
}

/** The page to emit for a request, or undefined when it lies outside 1 … N. */
export function pageRequest(target: number, pageSize: number, totalItems: number): number | undefined {
  const pages = pageCount(totalItems, pageSize)
  if (!Number.isInteger(target) || target < 1 || target > pages) return undefined
  return target
}
