// Numbers a person typed, checked before they go to the program.

// The integer a value stands for, or null: integers as numbers, or texts of decimal digits with an
// optional sign (blanks around them allowed); no fractions, exponents or values beyond the range
// a double holds exactly.
export function toInteger(value) {
  let n;
  if (typeof value === 'number') {
    n = value;
  } else if (typeof value === 'string') {
    const text = value.trim();
    if (!/^[+-]?\d+$/.test(text)) return null;
    n = Number(text);
  } else {
    return null;
  }
  return Number.isSafeInteger(n) ? n : null;
}
