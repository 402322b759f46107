/// <reference types="vite/client" />

// The production relay endpoint, from the build's identity header (vite.config.ts).
declare const __SORVEL_PRODUCTION_BACKEND__: string;
