import { createRoot } from 'react-dom/client';
import App from './App';
import { BridgeGate } from './components/BridgeGate';
import './styles.css';

const root = document.getElementById('root');
if (root)
  createRoot(root).render(
    <BridgeGate>
      <App />
    </BridgeGate>,
  );
