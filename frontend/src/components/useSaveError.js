import { useEffect, useRef, useState } from 'react';
import { useFrame } from '../frame/FrameContext.js';

// The failure of a switch's save, kept shown until a later save succeeds: the switch shows the
// edited value while the file still holds the old one. A successful "保存配置" anywhere writes
// what the failed save left behind, so the frame's save counter moving clears it too.
//
//   const [saveError, setSaveError] = useSaveError();
export default function useSaveError() {
  const [saveError, setSaveError] = useState(null);
  const { configSaves } = useFrame();
  const savesSeen = useRef(configSaves);
  useEffect(() => {
    if (configSaves !== savesSeen.current) {
      savesSeen.current = configSaves;
      setSaveError(null);
    }
  }, [configSaves]);
  return [saveError, setSaveError];
}
