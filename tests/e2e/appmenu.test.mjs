// The app menu on a desktop without a tray: this session bus has no status-notifier host (as on
// GNOME without an extension), so the tray icon is never made. The title bar's app mark opens the
// app menu; the desktop's copy on the session bus (for desktops with a global menu bar) carries the
// same items and takes the same road. Only the standard Quit has a shortcut. Also: the sign-in
// page really clears the browsing data, and links open through the service each window is granted.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openMain, startOnSignInPage } from './lib/demo.mjs';
import { waitForWindow } from './lib/session.mjs';
import { clickText, goTo } from './lib/ui.mjs';

const sh = (program, args) => execFileSync(program, args, { encoding: 'utf8' });
const MENU_TEXTS = ['About Tarnwell', 'Quit TarnwellAppCtrl+Q', 'Reload', 'Minimize', 'Check for Updates', 'Clear Cache'];

describe('the app menu with no tray', () => {
  let cloud;
  let app;
  let session;

  before(async () => {
    ({ cloud, app } = await startOnSignInPage());
    session = app.session;
  });
  after(() => endDemo({ cloud, app }));

  // Opens the title bar's menu and chooses the item `id`.
  async function choose(id) {
    await session.click('[data-app-menu-toggle]');
    await session.waitForSelector('[data-app-menu]');
    await session.click(`[data-menu-item="${id}"]`);
    await session.waitForGone('[data-app-menu]');
  }

  async function closeDialog(css) {
    await clickText(session, '.dialog-footer button', 'Close');
    await session.waitForGone(css);
  }

  test('this desktop has no tray icon', async () => {
    // The root tries the tray before it writes the settings defaults.
    await waitFor(() => app.driverLog().includes('Storage Initialize Completed'), 'the root start-up');
    assert.deepEqual(await session.invoke('plugin:tray|get_by_id', { id: 'main-tray' }), { ok: true, value: false });
  });

  test('the app mark opens the menu and About shows the about dialog', async () => {
    await session.click('[data-app-menu-toggle]');
    await session.waitForSelector('[data-app-menu]');
    const texts = await session.execute(`return [...document.querySelectorAll('[data-menu-item]')].map((e) => e.innerText.replace(/\\s+/g, ''))`);
    assert.deepEqual(texts, MENU_TEXTS.map((t) => t.replace(/\s+/g, '')));
    const headings = await session.execute(`return [...document.querySelectorAll('[data-app-menu] .heading')].map((e) => e.innerText)`);
    assert.deepEqual(headings, ['TarnwellApp', 'View', 'Window', 'Help']);
    await session.click('[data-menu-item="about"]');
    await session.waitForSelector('[data-dialog="about"]');
    await session.waitForText('Version 1.3.8', { css: '[data-dialog="about"]' });
    await closeDialog('[data-dialog="about"]');
  });

  test('Check for Updates and Clear Cache are reachable the same way and do what they say', async () => {
    await choose('check_updates');
    await session.waitForSelector('[data-dialog="update"]');
    await closeDialog('[data-dialog="update"]');

    await session.execute(`window.beforeClearing = true; localStorage.setItem('probe', 'kept?');`);
    await choose('clear_cache');
    await session.waitForSelector('[data-dialog="clear-cache"]');
    await clickText(session, '.dialog-footer button', 'Clear Cache');
    await session.waitForText('Cache cleared successfully');
    // The page reloads with its local storage gone.
    await waitFor(async () => (await session.execute('return window.beforeClearing === undefined && !!document.querySelector("[data-page]")')), 'the reload');
    assert.equal(await session.execute(`return localStorage.getItem('probe')`), null);
  });

  test('Reload reloads the main window', async () => {
    await session.execute('window.beforeReload = true');
    await choose('reload');
    await waitFor(async () => (await session.execute('return window.beforeReload === undefined && !!document.querySelector("[data-page]")')), 'the reload');
  });

  test('the desktop sees the same menu on the session bus, and its choice takes the same road', async () => {
    const prop = (name) => {
      const out = sh('xprop', ['-name', 'Tarnwell by Halvorn', name]);
      const m = /= "(.*)"/.exec(out);
      assert.ok(m, out);
      return m[1];
    };
    const bus = prop('_GTK_UNIQUE_BUS_NAME');
    const menubar = prop('_GTK_MENUBAR_OBJECT_PATH');
    const appPath = prop('_GTK_APPLICATION_OBJECT_PATH');
    const model = sh('gdbus', ['call', '--session', '--dest', bus, '--object-path', menubar, '--method', 'org.gtk.Menus.Start', '[0,1,2,3,4,5,6,7,8,9]']);
    const labels = [...model.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
    assert.deepEqual(labels, ['TarnwellApp', 'View', 'Window', 'Help', 'About Tarnwell', 'Quit TarnwellApp', 'Reload', 'Minimize', 'Check for Updates', 'Clear Cache']);
    assert.match(model, /'accel': <'<Primary>q'>/);
    assert.equal((model.match(/'accel'/g) || []).length, 1, 'only the standard Quit has a shortcut');

    // A global menu bar activates the item through the application's action.
    sh('gdbus', ['call', '--session', '--dest', bus, '--object-path', appPath, '--method', 'org.gtk.Actions.Activate', 'menu-item', "[<'about'>]", '{}']);
    await session.waitForSelector('[data-dialog="about"]');
    await closeDialog('[data-dialog="about"]');
  });

  test('opening the sign-in page clears the browsing data the pages stored', async () => {
    assert.deepEqual(await session.invoke('plugin:webview|clear_all_browsing_data', {}), { ok: true, value: null });
    await goTo(session, '/developer', 'developer');
    await session.execute(`localStorage.setItem('probe', 'stored'); sessionStorage.setItem('probe', 'stored');`);
    await goTo(session, '/', 'sign-in');
    await waitFor(async () => (await session.execute(`return localStorage.getItem('probe')`)) === null, 'local storage to be cleared');
  });

  test('links for a new window open through the desktop: the URL opener in main, the shell elsewhere', async () => {
    const addLink = (href) =>
      session.execute(
        `const a = document.createElement('a'); a.href = arguments[0]; a.target = '_blank'; a.textContent = 'link';
         a.dataset.probeLink = ''; a.style.cssText = 'position:fixed;left:120px;top:60px;z-index:9999;padding:8px;background:#fff';
         document.querySelectorAll('[data-probe-link]').forEach((e) => e.remove()); document.body.append(a);`,
        [href],
      );
    app.browser.follow(false);
    await addLink('https://example.org/from-main');
    await session.click('[data-probe-link]');
    await app.browser.waitForOpened(1);

    assert.deepEqual(
      await session.invoke('plugin:webview|create_webview_window', { label: 'mini', options: { url: '/developer', width: 336, height: 155 } }),
      { ok: true, value: null },
    );
    await waitForWindow(session, 'mini', '[data-page]');
    await addLink('ftp://example.org/file');  // not one of the shell's prefixes
    await session.click('[data-probe-link]');
    await addLink('https://example.org/from-mini');
    await session.click('[data-probe-link]');
    await app.browser.waitForOpened(2);
    assert.deepEqual(app.browser.opened(), ['https://example.org/from-main', 'https://example.org/from-mini']);
    await openMain(app);
    assert.deepEqual(await session.invoke('plugin:window|close', { label: 'mini' }), { ok: true, value: null });
  });

  test('the pages keep Ctrl+R, F5 and Ctrl+M; Ctrl+Q, the standard Quit, ends the app', async () => {
    await openMain(app);
    await session.execute(`window.keysSeen = []; document.addEventListener('keydown', (e) => window.keysSeen.push((e.ctrlKey ? 'Ctrl+' : '') + e.key));`);
    // Real key presses of the X server, as a user types them.
    const id = sh('xdotool', ['search', '--name', 'Tarnwell by Halvorn']).trim().split('\n')[0];
    sh('xdotool', ['windowfocus', '--sync', id]);
    for (const key of ['ctrl+r', 'F5', 'ctrl+m', 'Escape']) sh('xdotool', ['key', '--clearmodifiers', key]);
    const seen = await waitFor(async () => {
      const keys = await session.execute('return window.keysSeen || null');
      return keys && keys.includes('Escape') ? keys : false;
    }, 'the keys to reach the page');
    assert.deepEqual(seen.filter((k) => k !== 'Ctrl+Control'), ['Ctrl+r', 'F5', 'Ctrl+m', 'Escape'], 'no reload, nothing taken away');
    assert.deepEqual(await session.invoke('plugin:window|is_visible', { label: 'main' }), { ok: true, value: true });

    sh('xdotool', ['key', '--clearmodifiers', 'ctrl+q']);
    await waitFor(() => app.appPids().length === 0, 'the app to end');
  });
});
