// Falling confetti: 50 square pieces that move and turn every animation frame and start again
// near the top once they fall past the limit. The random source is injectable.

export type RandomSource = () => number

export const CONFETTI_COLORS = ['#ff0a54', '#ff477e', '#ff7096', '#ff85a1', '#fbb1bd', '#ffd6d6', '#ffee93', '#a0e7e5', '#b4f8c8'] as const
export const PIECE_COUNT = 50

export interface Piece {
  x: number
  y: number
  size: number
  color: string
  vx: number
  vy: number
  rotation: number
  spin: number
}

export interface Field {
  width: number
  /** Lowest and highest spawn y. */
  spawn: [number, number]
  fallLimit: number
}

const between = (random: RandomSource, low: number, high: number) => low + random() * (high - low)

export function spawnPiece(random: RandomSource, field: Field): Piece {
  return {
    x: random() * field.width,
    y: between(random, field.spawn[0], field.spawn[1]),
    size: between(random, 5, 12),
    color: CONFETTI_COLORS[Math.min(CONFETTI_COLORS.length - 1, Math.floor(random() * CONFETTI_COLORS.length))]!,
    vx: between(random, -3, 3),
    vy: between(random, 2, 6),
    rotation: random() * 360,
    spin: between(random, -5, 5),
  }
}

export const spawnPieces = (random: RandomSource, field: Field): Piece[] =>
  Array.from({ length: PIECE_COUNT }, () => spawnPiece(random, field))

/** One animation frame: every piece moves and turns; one below the limit starts again near the lowest spawn height. */
export function stepPieces(pieces: Piece[], random: RandomSource, field: Field): void {
  for (const piece of pieces) {
    piece.x += piece.vx
    piece.y += piece.vy
    piece.rotation += piece.spin
    if (piece.y > field.fallLimit) {
      piece.x = random() * field.width
      piece.y = field.spawn[0] + random() * 10
    }
  }
}
