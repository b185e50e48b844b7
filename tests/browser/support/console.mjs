// Console tests in Debian's chromium driven by playwright-core: one browser per test file, and
// for each test a fresh server, start directory and browser context. A failing test leaves a
// screenshot of its page and the server's output behind.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { pollUntil, VornaServer } from './server.mjs';

export { PASSWORD, USER, VornaServer, pollUntil, writeTree } from './server.mjs';

const failuresDir = process.env.VORNA_BROWSER_FAILURES ?? path.join(os.tmpdir(), 'vorna-browser-failures');

let browserPromise = null;

function sharedBrowser() {
  browserPromise ??= launchBrowser();
  return browserPromise;
}

after(async () => {
  if (browserPromise) await (await browserPromise).close();
});

function fileName(name) {
  return name.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-|-$/g, '');
}

// A test with { page, server, context }. files: the start directory's content; viewport: the
// page's size. Uncaught errors in the page fail the test, and so does a server that died.
export function consoleTest(name, body, { files = {}, viewport = { width: 1280, height: 900 } } = {}) {
  test(name, { timeout: 90000 }, async () => {
    const server = await VornaServer.start(files);
    let context = null;
    let page = null;
    try {
      context = await (await sharedBrowser()).newContext({ viewport });
      context.setDefaultTimeout(10000);
      page = await context.newPage();
      const pageErrors = [];
      page.on('pageerror', (error) => pageErrors.push(error));
      await body({ page, server, context });
      if (pageErrors.length) throw new Error(`the page threw: ${pageErrors.map(String).join('\n')}`);
      if (!server.running) throw new Error(`vorna ended during the test (${JSON.stringify(server.exited)})`);
    } catch (error) {
      if (page) {
        fs.mkdirSync(failuresDir, { recursive: true });
        const shot = path.join(failuresDir, fileName(name) + '.png');
        await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
        error.message += `\n  screenshot: ${shot}`;
      }
      error.message += `\n  server output:\n${server.log.slice(-4000)}`;
      throw error;
    } finally {
      await context?.close().catch(() => {});
      await server.stop();
      server.remove();
    }
  });
}

// The trimmed text of the first element `locator` matches, or null when there is none.
async function textOf(locator) {
  if ((await locator.count()) === 0) return null;
  const text = await locator.first().textContent();
  return text === null ? null : text.replace(/\s+/g, ' ').trim();
}

// Waits until `locator`'s text equals `expected` (a string, or a RegExp to match).
export async function waitForText(locator, expected, ms = 10000) {
  let last = null;
  const matches = (text) => text !== null && (expected instanceof RegExp ? expected.test(text) : text === expected);
  try {
    await pollUntil(
      async () => {
        last = await textOf(locator);
        return matches(last);
      },
      ms,
      String(expected),
    );
  } catch {
    throw new Error(`expected ${locator} to read ${JSON.stringify(String(expected))}, last read ${JSON.stringify(last)}`);
  }
}

function exactly(label) {
  return new RegExp('^\\s*' + label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\s*$');
}

// The visible button or link whose whole text is `label`.
export function control(page, label) {
  return page.locator(':is(button, a, [role=button], input[type=button]):visible', { hasText: exactly(label) });
}

// The visible entry of list `listSelector` whose whole text is `text`.
export function entry(page, listSelector, text) {
  return page.locator(listSelector).locator(':scope > *:visible', { hasText: exactly(text) });
}

// The texts of the entries of `listSelector`, each trimmed.
export async function entries(page, listSelector) {
  return page
    .locator(listSelector)
    .locator(':scope > *')
    .evaluateAll((items) => items.map((item) => item.textContent.replace(/\s+/g, ' ').trim()));
}

// Answers the open prompt whose text is `question` with `value`.
export async function answerPrompt(page, question, value) {
  await waitForText(page.locator('#dialog-text'), question);
  await waitForText(page.locator('#dialog-accept'), 'Aceptar');
  await waitForText(page.locator('#dialog-cancel'), 'Cancelar');
  await page.locator('#dialog-input').fill(value);
  await page.locator('#dialog-accept').click();
}

// Answers the open confirmation whose text is `question`: "Sí" when `yes`, else "No".
export async function confirm(page, question, yes = true) {
  await waitForText(page.locator('#dialog-text'), question);
  await waitForText(page.locator('#dialog-accept'), 'Sí');
  await waitForText(page.locator('#dialog-cancel'), 'No');
  await page.locator(yes ? '#dialog-accept' : '#dialog-cancel').click();
}

// Waits for the console API call to `endpoint` that `action` makes; resolves to its response.
export async function apiCall(page, endpoint, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/admin:inside:' + endpoint),
    action(),
  ]);
  return response;
}

// Opens the console page with a session made without the sign-in page; resolves to the key
// once the "sites" view has been read.
export async function openConsole(page, server) {
  const key = await server.signIn();
  await apiCall(page, 'sites', () => page.goto(server.url('/admin:inside:?ok' + key)));
  return key;
}

// Opens a site from the overview's list, then one of its hosts ("Raíz" for the root).
export async function openSite(page, site) {
  await apiCall(page, 'subdomains', () => entry(page, '#sites', site).click());
}

export async function openHost(page, label) {
  await apiCall(page, 'subdomainData', () => entry(page, '#hosts', label).click());
}

export function requestsTo(page, pathname) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === pathname) seen.push(r);
  });
  return seen;
}
