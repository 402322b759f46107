import { platformColor } from '../model';

export function PlatformBadge({ name }: { name: string }) {
  return (
    <div className="platform-badge" style={{ background: platformColor(name) }} aria-hidden="true">
      {name.charAt(0).toUpperCase()}
    </div>
  );
}
