import { createContext, useContext } from 'react';

// What the frame shares with its pages: the run status, the version, the brand, the update
// notice with its installation, navigation, the onboarding overlay's opener, the count of
// successful saves through "保存配置", a fresh look at the alert badge's count, and the element
// above the page's scrolling area where a page pins what must stay in view (null until mounted).
export const FrameContext = createContext({
  runState: 'idle',
  statusText: '就绪',
  version: '1.0.0',
  productName: '',
  updateNotice: null,
  updating: false,
  updateMessage: '',
  installUpdate: () => {},
  navigate: () => {},
  openOnboarding: () => {},
  configSaves: 0,
  refreshAlertCount: () => {},
  pinned: null,
});

export const useFrame = () => useContext(FrameContext);
