// The Settings dialog with the real pages and the demo cloud: a support ticket and its reply, and
// launch at login through the desktop's autostart folder.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryPath, waitFor } from './lib/app.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { closeSettings, openSettings, switchState, typeInto, waitForSwitch } from './lib/ui.mjs';

describe('the Settings dialog', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn());
  });

  after(() => endDemo({ cloud, app }));

  test('a support ticket is submitted, listed, and answered from its detail', async () => {
    const { session } = app;
    await openSettings(app, 'support');
    await session.waitForSelector('[data-ticket-form]');

    // A blank subject is refused on the page: nothing reaches the backend.
    await typeInto(session, '[data-field="subject"]', '   ');
    await typeInto(session, '[data-field="description"]', 'The countdown froze at 05:00.');
    await session.click('[data-action="submit-ticket"]');
    await session.waitForText('Subject is required', { css: '[data-error="subject"]' });
    assert.deepEqual(await cloud.requests({ method: 'POST', path: '/api/v1/support' }), []);

    await session.click('[data-field="type"] option[value="help"]');
    await typeInto(session, '[data-field="subject"]', 'Timer froze mid-session');
    await session.click('[data-action="submit-ticket"]');
    await session.waitForText('Your support ticket has been submitted successfully!', { css: '[data-ticket-submitted]' });
    // The form is empty again.
    assert.equal(await session.execute(`return document.querySelector('[data-field="subject"]').value`), '');

    const [post] = await cloud.requests({ method: 'POST', path: '/api/v1/support' });
    assert.equal(post.status, 201);
    assert.match(post.headers['content-type'], /^multipart\/form-data/);
    assert.deepEqual(post.body, {
      fields: { type: 'help', subject: 'Timer froze mid-session', description: 'The countdown froze at 05:00.' },
      files: [],
    });
    const mine = (await cloud.api('GET', 'support')).body.data;
    const ticket = mine.find((t) => t.subject === 'Timer froze mid-session');
    assert.ok(ticket, JSON.stringify(mine));
    assert.equal(ticket.type, 'help');
    assert.equal(ticket.description, 'The countdown froze at 05:00.');

    // My Tickets: the new ticket is listed first, before the fixture's older one.
    await session.click('[data-inner-tab="tickets"]');
    await session.waitForSelector(`[data-ticket="${ticket.reference_id}"]`);
    const listed = await session.execute(`return [...document.querySelectorAll('[data-ticket]')].map((e) => e.dataset.ticket)`);
    assert.equal(listed[0], ticket.reference_id);
    assert.ok(listed.includes('TNW-000101'), JSON.stringify(listed));

    // Its detail, then a reply: sent, shown after the reload of the ticket, and the box emptied.
    await session.click(`[data-ticket="${ticket.reference_id}"]`);
    await session.waitForSelector(`[data-ticket-detail="${ticket.reference_id}"]`);
    await session.waitForText('Type: Need Help', { css: '[data-ticket-detail]' });
    await typeInto(session, '[data-field="reply"]', 'It happened again today at 10:15.');
    await session.click('[data-action="send-reply"]');
    await session.waitForText('It happened again today at 10:15.', { css: '[data-reply]' });
    await waitFor(async () => (await session.execute(`return document.querySelector('[data-field="reply"]').value`)) === '', 'the reply box to empty');
    assert.equal((await session.text('[data-reply] .reply-head strong')).trim(), 'Ava Reyes');

    const replies = await cloud.requests({ method: 'POST', path: `/api/v1/support/${ticket.reference_id}/reply` });
    assert.equal(replies.length, 1);
    assert.equal(replies[0].status, 201);
    const stored = (await cloud.api('GET', `support/${ticket.reference_id}`)).body.data;
    assert.deepEqual(stored.replies.map((r) => r.message), ['It happened again today at 10:15.']);

    // The back button returns to the list.
    await session.click('[data-ticket-detail] [data-action="back"]');
    await session.waitForSelector('[data-ticket-list]');
    await closeSettings(app);
  });

  test('"Launch on Startup" writes and removes the autostart entry', async () => {
    const { session } = app;
    const folder = path.join(app.home.env.XDG_CONFIG_HOME, 'autostart');
    const entries = () => (existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith('.desktop')) : []);
    const launchSwitch = '[data-switch="launch-on-startup"]';
    assert.deepEqual(entries(), []);

    await openSettings(app, 'general');
    await waitFor(async () => (await switchState(session, launchSwitch)) === false, 'the switch to read off');
    await session.click(launchSwitch);
    await waitForSwitch(session, launchSwitch, true);
    const [entry] = await waitFor(() => (entries().length ? entries() : false), 'the autostart entry');
    assert.equal(entry, 'com.tarnwell-app.app.desktop');
    const text = readFileSync(path.join(folder, entry), 'utf8');
    assert.match(text, /^\[Desktop Entry\]$/m);
    assert.match(text, /^Type=Application$/m);
    assert.equal(text.match(/^Exec=(.*)$/m)?.[1], `${binaryPath()} --flag1 --flag2`);

    // Reopened, the tab reads the entry back.
    await closeSettings(app);
    await openSettings(app, 'general');
    await waitForSwitch(session, launchSwitch, true);

    await session.click(launchSwitch);
    await waitForSwitch(session, launchSwitch, false);
    await waitFor(() => entries().length === 0, 'the autostart entry to go');
    await closeSettings(app);
    await openSettings(app, 'general');
    await waitFor(async () => (await switchState(session, launchSwitch)) === false, 'the switch to read off again');
    await closeSettings(app);
  });
});
