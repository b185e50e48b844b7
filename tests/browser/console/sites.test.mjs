// Sites and hosts from the console page: creation and deletion reach the disk, an option acts
// on what the server answers, and a folder picked in the browser becomes a host's content.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  answerPrompt,
  apiCall,
  confirm,
  consoleTest,
  control,
  entries,
  entry,
  openConsole,
  openHost,
  openSite,
  waitForText,
  writeTree,
} from '../support/console.mjs';

const isDirectory = (p) => fs.existsSync(p) && fs.statSync(p).isDirectory();

consoleTest('a site and a subdomain are added and deleted on disk', async ({ page, server }) => {
  await openConsole(page, server);

  // A required prompt keeps an empty answer out; cancelling it calls nothing.
  await control(page, 'Agregar sitio').click();
  await waitForText(page.locator('#dialog-text'), 'Dominio:');
  await page.locator('#dialog-accept').click();
  await page.locator('#dialog').waitFor({ state: 'visible' });
  await page.locator('#dialog-cancel').click();
  await page.locator('#dialog').waitFor({ state: 'hidden' });

  await control(page, 'Agregar sitio').click();
  let call = await apiCall(page, 'addSite', () => answerPrompt(page, 'Dominio:', 'added.org'));
  assert.equal(new URL(call.url()).search, '?s=added.org');
  await waitForText(page.locator('#message'), 'Sitio agregado');
  assert.ok(isDirectory(server.path('added.org', '@')));
  await entry(page, '#sites', 'added.org').waitFor();

  // A second site of the same name is refused with the server's own words.
  await control(page, 'Agregar sitio').click();
  await answerPrompt(page, 'Dominio:', 'added.org');
  await waitForText(page.locator('#message'), 'Sitio existente.');
  assert.equal((await entries(page, '#sites')).filter((t) => t === 'added.org').length, 1);

  await openSite(page, 'added.org');
  await control(page, 'Agregar subdominio').click();
  call = await apiCall(page, 'addSubdomain', () => answerPrompt(page, 'Subdominio:', 'blog'));
  assert.equal(new URL(call.url()).search, '?s=added.org&d=blog');
  await waitForText(page.locator('#message'), 'Subdominio agregado');
  assert.ok(isDirectory(server.path('added.org', 'blog', '@')));
  await entry(page, '#hosts', 'blog').waitFor();

  await openHost(page, 'blog');
  // The www redirections belong to a site's root and its "www" host only.
  await control(page, 'Borrar subdominio').waitFor();
  assert.equal(await control(page, 'R. www').count(), 0);
  assert.equal(await control(page, 'R. raíz').count(), 0);
  await control(page, 'Borrar subdominio').click();
  await apiCall(page, 'delSite', () => confirm(page, '¿Borrar definitivamente "blog.added.org"?'));
  await waitForText(page.locator('#message'), 'Subdominio borrado');
  assert.ok(!fs.existsSync(server.path('added.org', 'blog')));
  assert.ok(isDirectory(server.path('added.org', '@')));
  await entry(page, '#hosts', 'blog').waitFor({ state: 'detached' });

  // "No" leaves the site in place; "Sí" deletes it and returns to the overview.
  await control(page, 'Borrar sitio').click();
  await confirm(page, '¿Borrar definitivamente "added.org"?', false);
  await page.locator('#dialog').waitFor({ state: 'hidden' });
  assert.ok(isDirectory(server.path('added.org')));
  await control(page, 'Borrar sitio').click();
  call = await apiCall(page, 'delSite', () => confirm(page, '¿Borrar definitivamente "added.org"?'));
  assert.equal(new URL(call.url()).search, '?s=added.org&d=');
  await waitForText(page.locator('#message'), 'Sitio borrado');
  assert.ok(!fs.existsSync(server.path('added.org')));
  await entry(page, '#sites', 'example.com').waitFor();
  assert.deepEqual(await entries(page, '#sites'), ['example.com']);
}, { files: { 'example.com/@/page.html': 'a page' } });

// Each redirection option: its button, its confirmation, and the answer of the host it moves.
const redirections = [
  {
    on: 'R. www',
    off: 'Sin r. www',
    other: 'R. raíz',
    confirmOn: '¿Activar redirección desde raíz a www?',
    confirmOff: '¿Desactivar redirección desde raíz a www?',
    endpoint: 'cfgW',
    host: 'example.com',
    location: 'http://www.example.com/page.html?x=1',
  },
  {
    on: 'R. raíz',
    off: 'Sin r. raíz',
    other: 'R. www',
    confirmOn: '¿Activar redirección desde www a raíz?',
    confirmOff: '¿Desactivar redirección desde www a raíz?',
    endpoint: 'cfgR',
    host: 'www.example.com',
    location: 'http://example.com/page.html?x=1',
  },
];

for (const r of redirections) {
  consoleTest(
    `"${r.on}" makes ${r.host} answer 301 until "${r.off}"`,
    async ({ page, server }) => {
      const fetchPage = () => server.request({ target: '/page.html?x=1', host: r.host });
      await openConsole(page, server);
      await openSite(page, 'example.com');

      await control(page, r.on).click();
      const call = await apiCall(page, r.endpoint, () => confirm(page, r.confirmOn));
      assert.equal(call.status(), 200);
      assert.equal(new URL(call.url()).searchParams.get('a'), '1');
      await control(page, r.off).waitFor();
      // The two redirections exclude each other: the other switch is hidden while one is on.
      assert.equal(await control(page, r.other).count(), 0);
      const moved = await fetchPage();
      assert.equal(moved.status, 301);
      assert.equal(moved.headers.location, r.location);

      await control(page, r.off).click();
      const back = await apiCall(page, r.endpoint, () => confirm(page, r.confirmOff));
      assert.equal(new URL(back.url()).searchParams.get('a'), '0');
      await control(page, r.on).waitFor();
      await control(page, r.other).waitFor();
      const served = await fetchPage();
      assert.equal(served.status, 200);
      assert.equal(served.body, 'the page');
    },
    { files: { 'example.com/@/page.html': 'the page', 'example.com/www/@/page.html': 'the page' } },
  );
}

consoleTest(
  'a folder picked for "Subir archivos" replaces the host\'s files and is served',
  async ({ page, server }) => {
    const picked = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-upload-'));
    try {
      writeTree(picked, {
        'sitio/inicio.html': '<h1>subido</h1>',
        'sitio/css/a.css': 'body { color: red }',
      });
      await openConsole(page, server);
      await openSite(page, 'example.com');

      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), control(page, 'Subir archivos').click()]);
      assert.equal(await chooser.element().evaluate((input) => input.id), 'upload-input');
      assert.equal(await chooser.element().evaluate((input) => input.webkitdirectory), true);
      await chooser.setFiles(path.join(picked, 'sitio'));
      const call = await apiCall(page, 'hardUpload', () => confirm(page, '¿Borrar y subir datos a "example.com"?'));
      assert.equal(call.status(), 200);
      await waitForText(page.locator('#message'), 'Datos volcados');

      const css = await server.request({ target: '/css/a.css', host: 'example.com' });
      assert.equal(css.status, 200);
      assert.equal(css.body, 'body { color: red }');
      assert.equal((await server.request({ target: '/inicio.html', host: 'example.com' })).body, '<h1>subido</h1>');
      assert.ok(!fs.existsSync(server.path('example.com', '@', 'old.txt')));
      // The picker is emptied afterwards, so the same folder can be sent again.
      assert.equal(await page.locator('#upload-input').evaluate((input) => input.files.length), 0);
    } finally {
      fs.rmSync(picked, { recursive: true, force: true });
    }
  },
  { files: { 'example.com/@/old.txt': 'replaced by the upload' } },
);
