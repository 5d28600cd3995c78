import { useCallback, useState } from 'react';
import { asList } from '../lib/lists.js';
import { sqlAuthMissing } from '../lib/sqlSource.js';

// A SQL Server connection being set up: the account, the connection test's answer, the databases
// it found and those chosen among them. The server and instance stay with the caller (typed in the
// source editor, discovered in the first-run wizard).
//
//   const sql = useSqlConnection();
//   sql.showPreview(await PreviewSQLServerSource(sqlServerSource({ server, instance, ...sql.account })));
export default function useSqlConnection() {
  const [auth, setAuth] = useState('windows');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [preview, setPreview] = useState(null);
  const [databases, setDatabases] = useState([]);
  const [selected, setSelected] = useState([]);

  // Shows a connection test's answer with none of its databases chosen; returns the databases.
  const showPreview = useCallback((answer) => {
    const shown = answer || {};
    const found = asList(shown.databases);
    setPreview(shown);
    setDatabases(found);
    setSelected([]);
    return found;
  }, []);
  const clearPreview = useCallback(() => {
    setPreview(null);
    setDatabases([]);
    setSelected([]);
  }, []);

  const account = { auth, user, password };
  return {
    ...account,
    account,
    authMissing: sqlAuthMissing(account),
    setAuth,
    setUser,
    setPassword,
    preview,
    databases,
    selected,
    setSelected,
    showPreview,
    clearPreview,
  };
}
