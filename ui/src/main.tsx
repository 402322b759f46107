import { createRoot } from 'react-dom/client';
import App from './App';
import { BridgeGate } from './components/BridgeGate';
import './styles.css';

// Served to a browser tab rather than shown in the agent's window: laid out for the tab.
if (!window.webkit?.messageHandlers?.sorvel && /^https?:$/.test(location.protocol))
  document.documentElement.classList.add('browser-tab');

const root = document.getElementById('root');
if (root)
  createRoot(root).render(
    <BridgeGate>
      <App />
    </BridgeGate>,
  );
