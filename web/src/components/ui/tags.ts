// What Enter does with the text typed into a TagInput.

export type TagVerdict = { kind: 'add'; tag: string; note?: string } | { kind: 'ignore' } | { kind: 'invalid' }

/** The default rule: add the trimmed text unless it is empty or listed already. */
export function plainVerdict(text: string, tags: readonly string[]): TagVerdict {
  const tag = text.trim()
  return tag === '' || tags.includes(tag) ? { kind: 'ignore' } : { kind: 'add', tag }
}
