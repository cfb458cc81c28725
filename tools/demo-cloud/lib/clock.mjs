// The demo cloud's notion of "now". Tests move or freeze it through the control API instead of
// waiting; certificates and tokens keep using the real time.
export class Clock {
  constructor() {
    this.offsetMs = 0;
    this.frozenAt = null;
  }
  now() {
    return new Date(this.frozenAt ?? Date.now() + this.offsetMs);
  }
  nowMs() {
    return this.now().getTime();
  }
  // {now: date text or ms} freezes the clock there; {offset_ms} runs it shifted; {real: true}
  // returns to the machine's clock. {now, running: true} sets the time and keeps it running.
  set(spec) {
    if (spec.real) {
      this.offsetMs = 0;
      this.frozenAt = null;
    } else if (spec.now !== undefined) {
      const at = typeof spec.now === 'number' ? spec.now : Date.parse(spec.now);
      if (!Number.isFinite(at)) throw new Error('"now" must be a date-time text or milliseconds since the epoch.');
      if (spec.running) {
        this.frozenAt = null;
        this.offsetMs = at - Date.now();
      } else {
        this.frozenAt = at;
      }
    } else if (spec.offset_ms !== undefined) {
      if (!Number.isFinite(spec.offset_ms)) throw new Error('"offset_ms" must be a number.');
      this.frozenAt = null;
      this.offsetMs = spec.offset_ms;
    } else if (spec.advance_ms !== undefined) {
      if (!Number.isFinite(spec.advance_ms)) throw new Error('"advance_ms" must be a number.');
      if (this.frozenAt !== null) this.frozenAt += spec.advance_ms;
      else this.offsetMs += spec.advance_ms;
    } else {
      throw new Error('Give "now", "offset_ms", "advance_ms" or "real".');
    }
  }
  describe() {
    return { now: this.now().toISOString(), frozen: this.frozenAt !== null, offset_ms: this.frozenAt === null ? this.offsetMs : null };
  }
}
