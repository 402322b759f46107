// Draws the Sorvel symbol (1080 × 1080 PNG): a broken ring fading from violet to green
// around a green core, the "link" between OBS and the service.
// Usage: node scripts/make-logo.mjs [out.png]
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

const SIZE = 1080;
const C = SIZE / 2;
const out = process.argv[2] ?? new URL('../src/assets/sorvel-symbol.png', import.meta.url).pathname;

const violet = [139, 92, 246];
const green = [16, 224, 139];
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

// Colour and coverage of one sample point, or null when it is empty.
function sample(x, y) {
  const dx = x - C;
  const dy = y - C;
  const r = Math.hypot(dx, dy);
  if (r <= 150) return green;
  if (r >= 360 && r <= 470) {
    // Angle from the top, clockwise, 0..1; a gap of 50 degrees opens at the upper right.
    const a = (Math.atan2(dx, -dy) / (2 * Math.PI) + 1) % 1;
    const gapStart = 20 / 360;
    const gapEnd = 70 / 360;
    if (!(a > gapStart && a < gapEnd)) {
      const t = ((a - gapEnd + 1) % 1) / (1 - (gapEnd - gapStart));
      return mix(violet, green, Math.min(1, t));
    }
  }
  // A dot in the gap, the link's far end.
  const ex = C + 415 * Math.sin((45 / 180) * Math.PI);
  const ey = C - 415 * Math.cos((45 / 180) * Math.PI);
  if (Math.hypot(x - ex, y - ey) <= 42) return green;
  return null;
}

const SS = 3; // samples per axis, for smooth edges
const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0;
  for (let x = 0; x < SIZE; x++) {
    let hits = 0;
    const sum = [0, 0, 0];
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const c = sample(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS);
        if (!c) continue;
        hits++;
        for (let i = 0; i < 3; i++) sum[i] += c[i];
      }
    }
    const p = row + 1 + x * 4;
    if (hits === 0) continue;
    for (let i = 0; i < 3; i++) raw[p + i] = Math.round(sum[i] / hits);
    raw[p + 3] = Math.round((255 * hits) / (SS * SS));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(out, png);
console.log(`wrote ${out} (${png.length} bytes)`);
