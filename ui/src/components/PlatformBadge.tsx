import { badgeTextColor, platformColor } from '../model';

export function PlatformBadge({ name }: { name: string }) {
  const background = platformColor(name);
  return (
    <div className="platform-badge" style={{ background, color: badgeTextColor(background) }} aria-hidden="true">
      {name.charAt(0).toUpperCase()}
    </div>
  );
}
