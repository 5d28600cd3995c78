// The record the SQL Server source calls take (the connection test and the add alike).
import { asList } from './lists.js';

export const DEFAULT_RETAIN = 30;

// Fills what the caller leaves out: a connection test names no databases and no schedule, and a
// retention that is missing (or not a whole number yet) is the default. Keys outside the record
// (a built schedule's incrSchedule, say) are not sent.
export function sqlServerSource(fields) {
  const f = fields || {};
  return {
    name: f.name || '',
    server: f.server || '',
    instance: f.instance || '',
    auth: f.auth || 'windows',
    user: f.user || '',
    password: f.password || '',
    databases: asList(f.databases),
    schedule: f.schedule || '',
    incrSchedules: asList(f.incrSchedules),
    scheduleItems: asList(f.scheduleItems),
    retain: f.retain ?? DEFAULT_RETAIN,
  };
}

// SQL authentication needs a user name (not only spaces) and a password; Windows needs neither.
export const sqlAuthMissing = ({ auth, user, password }) => auth === 'sql' && (!String(user || '').trim() || !password);
