// Argument checks before a call. The program decodes strictly: a text or a fraction where an
// integer belongs rejects the whole call with the codec's own words, so numbers a person typed
// are converted here and refused with a message the page can show.
import { toInteger } from '../lib/numbers.js';

export class ArgumentError extends Error {}

// The value as an integer for a call, or an ArgumentError naming what was expected.
export function integerArg(value, label = '数值') {
  const n = toInteger(value);
  if (n === null) throw new ArgumentError(`${label}必须是整数`);
  return n;
}
