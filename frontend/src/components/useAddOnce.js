import { useCallback, useRef } from 'react';

// An add that a retry must not repeat. The returned function runs add() until one call went
// through and does nothing after that: a retry after a later step failed (the configuration's
// save, say) does only the rest and never adds the same entry twice.
//
//   const addOnce = useAddOnce();
//   await addOnce(() => AddSomething(record));
//   await SaveConfig();
export default function useAddOnce() {
  const added = useRef(false);
  return useCallback(async (add) => {
    if (added.current) return;
    await add();
    added.current = true;
  }, []);
}
