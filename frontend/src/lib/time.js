// Time texts from the program (RFC 3339) shown as "YYYY-MM-DD HH:MM:SS"; "-" when missing.

// The zero time, which the program writes for times that were never set.
const ZERO_TIME = /^0001-01-01T00:00:00(\.0+)?(Z|[+-]00:00)$/;

export function isMissingTime(value) {
  return typeof value !== 'string' || value.trim() === '' || ZERO_TIME.test(value.trim());
}

export function formatTime(value) {
  if (isMissingTime(value)) return '-';
  return value.slice(0, 19).replace('T', ' ');
}
