// A host's rules from the console page act on real requests, and texts from the server are
// shown as text, never as markup.
import assert from 'node:assert/strict';

import {
  answerPrompt,
  apiCall,
  consoleTest,
  control,
  entries,
  openConsole,
  openHost,
  openSite,
} from '../support/console.mjs';

// What is typed into the two prompts, what the page sends, and what the server then answers.
const rewrites = [
  {
    name: 'an internal rewrite typed without slashes',
    typed: ['old', 'new.txt'],
    sent: ['/old', '/new.txt'],
    check: (answer) => {
      assert.equal(answer.status, 200);
      assert.equal(answer.body, 'the new file');
    },
  },
  {
    name: 'a redirect to another address',
    typed: ['/old', 'https://example.org/to'],
    sent: ['/old', 'https://example.org/to'],
    check: (answer) => {
      assert.equal(answer.status, 302);
      assert.equal(answer.headers.location, 'https://example.org/to/old');
    },
  },
];

for (const { name, typed, sent, check } of rewrites) {
  consoleTest(
    `"Agregar reescritura" with ${name} acts on the next request`,
    async ({ page, server }) => {
      const before = await server.request({ target: '/old', host: 'example.com' });
      assert.equal(before.status, 404);

      await openConsole(page, server);
      await openSite(page, 'example.com');
      await openHost(page, 'Raíz');
      await control(page, 'Agregar reescritura').click();
      await answerPrompt(page, 'Dirección relativa (/...):', typed[0]);
      const call = await apiCall(page, 'addRewrite', () =>
        answerPrompt(page, 'Reescribir (/...) o redirigir (https://...) a:', typed[1]),
      );
      assert.equal(call.status(), 200, await call.text());
      const query = new URL(call.url()).searchParams;
      assert.deepEqual([query.get('s'), query.get('d'), query.get('a'), query.get('b')], ['example.com', '', ...sent]);
      await page.getByText(sent[0], { exact: true }).first().waitFor();

      check(await server.request({ target: '/old', host: 'example.com' }));
    },
    { files: { 'example.com/@/new.txt': 'the new file' } },
  );
}

const HOSTILE = '<img src=x onerror=window.__xss=1>';

consoleTest(
  'a response page and a header value holding markup are shown as their characters',
  async ({ page, server }) => {
    const key = await server.signIn();
    const escaped = encodeURIComponent(HOSTILE);
    for (const call of [
      `addHttpCodeResponse?s=404&d=${escaped}`,
      `addHeader?s=example.com&d=&a=X-Note&b=${escaped}`,
    ]) {
      const answer = await server.api(key, call);
      assert.equal(answer.status, 200, `${call}: ${answer.body}`);
    }
    // The server keeps both as given: a missing file is answered with that page, and a served
    // file carries the header.
    const missing = await server.request({ target: '/missing', host: 'example.com' });
    assert.equal(missing.status, 404);
    assert.ok(missing.body.includes(HOSTILE), missing.body);
    const served = await server.request({ target: '/page.html', host: 'example.com' });
    assert.equal(served.headers['x-note'], HOSTILE);

    await apiCall(page, 'sites', () => page.goto(server.url('/admin:inside:?ok' + key)));
    const pages = await entries(page, '#pages');
    assert.ok(
      pages.some((text) => text.includes(HOSTILE)),
      `the response-page list reads ${JSON.stringify(pages)}`,
    );
    await openSite(page, 'example.com');
    await openHost(page, 'Raíz');
    await page.getByText(HOSTILE).filter({ visible: true }).first().waitFor();

    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  },
  { files: { 'example.com/@/page.html': 'a page' } },
);
