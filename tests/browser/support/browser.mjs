// Debian's chromium, headless, driven by playwright-core: no browser of playwright's own is used.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VORNA_CHROMIUM ?? '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium refuses its sandbox to root.
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}
