import React from 'react';
import { createRoot } from 'react-dom/client';
import icon from './assets/icon.png';
import Frame from './frame/Frame.jsx';
import './index.css';

document.querySelector('link[rel="icon"]')?.setAttribute('href', icon);
createRoot(document.getElementById('root')).render(<Frame />);
