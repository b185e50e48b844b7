// The sign-in page: nothing is sent with an empty field, a refusal empties the form, and a
// success opens the console page with a session the server knows.
import assert from 'node:assert/strict';

import { consoleTest, entry, PASSWORD, requestsTo, USER, waitForText } from '../support/console.mjs';

const emptyFields = [
  { name: 'an empty password', u: USER, p: '', focused: 'p' },
  { name: 'an empty user name', u: '', p: PASSWORD, focused: 'u' },
];

// Records every background request the page starts, at the moment it starts it.
function recordSends() {
  window.__sent = [];
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (...args) {
    window.__sent.push('xhr');
    return send.apply(this, args);
  };
  const fetchOriginal = window.fetch;
  window.fetch = (...args) => {
    window.__sent.push('fetch');
    return fetchOriginal(...args);
  };
}

for (const { name, u, p, focused } of emptyFields) {
  consoleTest(`sign-in with ${name} focuses the empty field and sends nothing`, async ({ page, server }) => {
    await page.addInitScript(recordSends);
    // The page's timers run on a clock the test moves, so "nothing later" is checked at once.
    await page.clock.install();
    const posts = requestsTo(page, '/admin:');
    await page.goto(server.url('/admin:'));
    await page.locator('form#signin input[name=u]').fill(u);
    await page.locator('form#signin input[name=p]').fill(p);
    await page.locator('form#signin button[type=submit]').click();
    await page.clock.runFor(10000);
    assert.deepEqual(await page.evaluate(() => window.__sent), []);
    assert.equal(await page.evaluate(() => document.activeElement?.name), focused);
    assert.deepEqual(posts.filter((r) => r.method() === 'POST').map((r) => r.url()), []);
    assert.equal(new URL(page.url()).pathname, '/admin:');
  });
}

consoleTest('a wrong password shows "Inautorizado" for 6789 ms and empties both fields', async ({ page, server }) => {
  await page.clock.install();
  await page.goto(server.url('/admin:'));
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.locator('input[name=u]').fill(USER);
  await page.locator('input[name=p]').fill(PASSWORD + 'x');
  await page.locator('button[type=submit]').click();
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/admin:' && r.request().method() === 'POST'),
    page.clock.runFor(200),
  ]);
  assert.equal(answer.status(), 403);
  const message = page.locator('#message');
  await waitForText(message, 'Inautorizado');
  assert.equal(await page.locator('input[name=u]').inputValue(), '');
  assert.equal(await page.locator('input[name=p]').inputValue(), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ok')), null);

  await page.clock.runFor(6700);
  assert.ok(await message.isVisible());
  await page.clock.runFor(200);
  assert.ok(!(await message.isVisible()));
});

consoleTest('a right password shows "Ingresando. . ." and opens the console with its key', async ({ page, server }) => {
  // The page's time is held while the message is read, so the move to the console waits for it.
  await page.clock.install();
  await page.goto(server.url('/admin:'));
  await page.clock.pauseAt(Date.now() + 1000);
  await page.locator('input[name=u]').fill(USER);
  await page.locator('input[name=p]').fill(PASSWORD);
  await page.locator('button[type=submit]').click();
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/admin:' && r.request().method() === 'POST'),
    page.clock.runFor(200),
  ]);
  // The form goes as multipart, the way the page builds it.
  assert.match(answer.request().headers()['content-type'], /^multipart\/form-data; boundary=/);
  const body = await answer.text();
  assert.match(body, /^ok[0-9a-f]{64}$/);
  await waitForText(page.locator('#message'), 'Ingresando. . .');
  assert.equal(new URL(page.url()).pathname, '/admin:');

  await page.clock.resume();
  await page.waitForURL((url) => url.pathname === '/admin:inside:');
  assert.equal(new URL(page.url()).search, '?' + body);
  const stored = await page.evaluate(() => sessionStorage.getItem('ok'));
  assert.equal(stored, body.slice(2));

  // The console page reads the configuration view with the stored key.
  const view = await server.api(stored, 'sites');
  assert.equal(view.status, 200);
  assert.equal(typeof JSON.parse(view.body), 'object');
  await entry(page, '#sites', 'example.com').waitFor();
}, { files: { 'example.com/@/page.html': 'a page' } });
