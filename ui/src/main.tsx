// The one entry of every page: the local-secret wrapper first, then the lock gate, then the frame.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { installLocalSecret } from './lib/localSecret';
import { installDragAreas } from './lib/window';
import { Frame } from './shell/Frame';
import { Gate } from './shell/Gate';
import './styles.css';

installLocalSecret();
installDragAreas();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Gate>
      <Frame />
    </Gate>
  </StrictMode>,
);
