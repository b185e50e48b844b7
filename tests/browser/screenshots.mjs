// The README's pictures of the console: the sign-in page and the console page of a server
// started on a small demonstration start directory.
//
//   node tests/browser/screenshots.mjs <vorna binary> <out dir>
//
// writes <out dir>/console-signin.png and <out dir>/console.png.
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser } from './support/browser.mjs';
import { PASSWORD, USER, VornaServer } from './support/server.mjs';

const [binary, outDir] = process.argv.slice(2);
if (!binary || !outDir) {
  console.error('usage: node tests/browser/screenshots.mjs <vorna binary> <out dir>');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });

const demo = {
  'ejemplo.com/@/index.html': '<h1>ejemplo.com</h1>',
  'ejemplo.com/blog/@/index.html': '<h1>blog.ejemplo.com</h1>',
  'ejemplo.com/www/@/index.html': '<h1>www.ejemplo.com</h1>',
  'tienda.net/@/index.html': '<h1>tienda.net</h1>',
  'localhost/@/index.html': '<h1>localhost</h1>',
};

const server = await VornaServer.start(demo, path.resolve(binary));
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(10000);

  await page.goto(server.url('/admin:'));
  await page.locator('input[name=u]').fill(USER);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(outDir, 'console-signin.png') });

  await page.locator('input[name=p]').fill(PASSWORD);
  const sitesRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/admin:inside:sites');
  await page.locator('button[type=submit]').click();
  await page.waitForURL((url) => url.pathname === '/admin:inside:');
  await sitesRead;
  await page.locator('#sites').getByText('ejemplo.com', { exact: true }).waitFor();
  // One settings group open shows what the groups hold.
  await page.getByRole('button', { name: 'Tiempo para cada petición', exact: true }).click();
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(outDir, 'console.png') });
  console.log(`wrote ${path.join(outDir, 'console-signin.png')} and ${path.join(outDir, 'console.png')}`);
} finally {
  await browser.close();
  await server.stop();
  server.remove();
}
