// The console's session seen from the page: a session the server no longer holds, "Salir", and
// the message line on a narrow screen.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { answerPrompt, apiCall, consoleTest, control, openConsole, pollUntil, waitForText } from '../support/console.mjs';

const isRedirectPage = (body) => body === "<meta http-equiv='refresh' content='0; URL=/admin:'/>";

consoleTest('a call after the server lost the session shows "Inautorizado" and changes nothing', async ({ page, server }) => {
  await openConsole(page, server);
  // Sessions live in memory only: after a restart the page holds a key nobody knows, as it
  // would after the session expired.
  await server.restart();

  await control(page, 'Agregar sitio').click();
  const call = await apiCall(page, 'addSite', () => answerPrompt(page, 'Dominio:', 'late.org'));
  assert.ok(isRedirectPage(await call.text()));
  await waitForText(page.locator('#message'), 'Inautorizado');
  assert.ok(!fs.existsSync(server.path('late.org')));
});

consoleTest('"Salir" ends the session on the server and forgets the key', async ({ page, server }) => {
  const key = await openConsole(page, server);
  assert.equal((await server.api(key, 'sites')).status, 200);

  const signout = page.waitForRequest((r) => new URL(r.url()).pathname === '/admin:signout:');
  await page.locator('#signout').click();
  assert.equal(new URL((await signout).url()).search, '?ok' + key);
  await page.waitForURL((url) => url.pathname === '/admin:');
  await page.locator('form#signin').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ok')), null);

  const after = await server.api(key, 'sites');
  assert.equal(after.status, 200);
  assert.ok(isRedirectPage(after.body), after.body);
});

// Below 640 pixels every message is a banner fixed at the top; on a wide screen a short one
// stays in the header.
const widths = [
  { width: 375, banner: true },
  { width: 1280, banner: false },
];

for (const { width, banner } of widths) {
  consoleTest(
    `a short message at ${width} px ${banner ? 'is a banner fixed at the top' : 'stays in the header'}`,
    async ({ page, server }) => {
      await openConsole(page, server);
      await control(page, 'Agregar sitio').click();
      await answerPrompt(page, 'Dominio:', 'example.com');
      const message = page.locator('#message');
      await waitForText(message, 'Sitio existente.');

      const position = await message.evaluate((element) => getComputedStyle(element).position);
      const box = await message.boundingBox();
      if (banner) {
        assert.equal(position, 'fixed');
        assert.ok(Math.abs(box.y) < 1, `top at ${box.y}`);
        assert.ok(Math.abs(box.width - width) < 1, `width ${box.width}`);
        // Scrolling does not move it.
        await page.evaluate(() => window.scrollTo(0, 400));
        assert.ok(Math.abs((await message.boundingBox()).y) < 1);
      } else {
        assert.notEqual(position, 'fixed');
        assert.ok(box.width < width / 2, `width ${box.width}`);
      }

      // A click on the message clears it.
      await message.click();
      await pollUntil(
        async () => !(await message.isVisible()) || (await message.textContent()).trim() === '',
        5000,
        'the message to clear',
      );
    },
    { viewport: { width, height: 740 }, files: { 'example.com/@/index.html': 'home' } },
  );
}
