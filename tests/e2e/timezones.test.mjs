// A machine whose clock is set to another zone than the user's profile: the wizard's defaults
// name the next ten-minute mark, the lobby, the detail panel and the edit panel show the session at the time
// the user chose, and saving the edit unchanged keeps the session where it was.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { endDemo, openLobby, openMain, startSignedIn } from './lib/demo.mjs';
import { headingIn, partsIn, saveWizardForLater, watchToasts } from './lib/ui.mjs';

// Whole-hour zones: "Etc/GMT-9" is nine hours east of UTC (the names run against the usual sign).
const etc = (east) => (east === 0 ? 'Etc/GMT' : `Etc/GMT${east > 0 ? '-' : '+'}${Math.abs(east)}`);

// The profile's clock reads mid-day while this runs (clear of midnight, where the rounded-up
// default time falls on the next day), and the machine's is 8 to 26 hours behind it, so that the
// machine's clock read in the profile's zone lies hours in the past.
function zonesApart(now) {
  const utc = new Date(now).getUTCHours() + new Date(now).getUTCMinutes() / 60;
  for (let east = 14; east >= -4; east--) {
    const local = (utc + east + 48) % 24;
    if (local >= 9 && local < 15) return { profile: etc(east), machine: etc(-12) };
  }
  throw new Error('no zone reads mid-day');
}

const ZONES = zonesApart(Date.now());
// Node applies a changed TZ at once; the cloud and the app started below inherit it.
process.env.TZ = ZONES.machine;

// "YYYY-MM-DD", "h:mm AM" and "+HH:MM" of an instant on the profile's clock.
const dayOf = (ms) => {
  const p = partsIn(ZONES.profile, ms, { month: '2-digit' });
  return `${p.year}-${p.month}-${p.day}`;
};
const timeOf = (ms) => {
  const p = partsIn(ZONES.profile, ms);
  return `${Number(p.hour)}:${p.minute} ${p.dayPeriod}`;
};
const offsetOf = (ms) => {
  const name = partsIn(ZONES.profile, ms, { timeZoneName: 'shortOffset' }).timeZoneName.replace('GMT', '') || '+0';
  const [, sign, hours] = /^([+-])(\d+)$/.exec(name);
  return `${sign}${hours.padStart(2, '0')}:00`;
};
// The first ten-minute mark at or after `ms`, as the wizard's default time.
const roundedUp = (ms) => Math.ceil(Math.floor(ms / 60000) / 10) * 10 * 60000;
// The instant a form's schedule ("YYYY-MM-DD +HH:MM") and time ("h:mm AM") name.
function named(schedule, time) {
  const [day, offset] = schedule.split(' ');
  const [, h, m, half] = /^(\d+):(\d{2}) (AM|PM)$/.exec(time);
  const hours = (Number(h) % 12) + (half === 'PM' ? 12 : 0);
  return Date.parse(`${day}T${String(hours).padStart(2, '0')}:${m}:00${offset}`);
}

describe("the machine's zone and the profile's apart", () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({
      prepare: async (c) => {
        const set = await c.api('POST', 'user/profile', { body: { timezone: ZONES.profile } });
        assert.equal(set.status, 200, JSON.stringify(set.body));
      },
    }));
  });

  after(() => endDemo({ cloud, app }));

  test('the wizard\'s defaults are taken; lobby, detail and edit show the chosen time; saving unchanged keeps the start', async () => {
    const { session } = app;
    await openMain(app);
    await session.waitForSelector('[data-page="dashboard"]');

    // The defaults: today's date in the date picker and the time as offered. Near a ten-minute mark
    // the default time is already here (the lobby says "Live now"): begin a minute past it.
    const toMark = 10 * 60000 - (Date.now() % (10 * 60000));
    if (toMark < 30000 || toMark > 9 * 60000) await new Promise((r) => setTimeout(r, (toMark + 60000) % (10 * 60000) + 1000));
    const opened = Date.now();
    await session.click('[data-action="create-session"]');
    await session.waitForSelector('[data-wizard-step="1"]');
    const time = await session.text('[data-wizard-step="1"] [data-time-field]');
    const shown = Date.now();
    assert.ok([timeOf(roundedUp(opened)), timeOf(roundedUp(shown))].includes(time), `${time} on the profile's clock (${ZONES.profile}, machine ${ZONES.machine})`);
    await session.type('[data-name]', 'Across Zones');
    await session.click('[data-schedule] [data-date-field]');
    await session.click('[data-schedule] [data-date-panel] .cell.today');
    await session.waitForGone('[data-date-panel]');
    const [create] = await saveWizardForLater(session, cloud);
    assert.equal(create.status, 201);
    const start = named(create.body.schedule, create.body.time);
    assert.deepEqual(
      { schedule: create.body.schedule, time: create.body.time },
      { schedule: `${dayOf(start)} ${offsetOf(start)}`, time },
    );
    assert.ok(start > shown && [roundedUp(opened), roundedUp(shown)].includes(start), `${create.body.schedule} ${create.body.time} is the next ten-minute mark`);
    const id = (await cloud.api('GET', 'sessions?source=user')).body.data.find((s) => s.name === 'Across Zones').id;
    const stored = async () => Date.parse((await cloud.api('GET', `sessions/${id}`)).body.data.utc.start_date);
    assert.equal(await stored(), start);

    // The lobby heads it and the card shows it at the chosen time.
    await openLobby(app);
    const card = `[data-session-card="${id}"]`;
    await session.waitForSelector(card);
    const heading = await session.execute(`return document.querySelector(arguments[0]).closest('[data-group]').querySelector('h3').innerText.trim()`, [card]);
    assert.equal(heading, headingIn(ZONES.profile, start));
    const facts = await session.execute(`return [...document.querySelectorAll(arguments[0] + ' .fact')].map((fact) => fact.innerText.trim())`, [card]);
    assert.ok(facts.includes(time), JSON.stringify(facts));

    // So does the detail panel, which says the session does not repeat.
    await session.click(`${card} [data-action="details"]`);
    await session.waitForText('Across Zones', { css: '[data-session-detail] [data-name]' });
    const p = partsIn(ZONES.profile, start);
    // Read through the page: inside the side panel the driver's element text answers "".
    const shownText = (css) => session.execute(`return document.querySelector(arguments[0]).innerText.trim()`, [css]);
    assert.equal(await shownText('[data-session-detail] [data-fact="date-time"]'), `${p.month} ${p.day}, ${p.hour}:${p.minute} ${p.dayPeriod}`);
    assert.equal(await shownText('[data-session-detail] [data-fact="recurrence"]'), 'Does not repeat');

    // The edit panel reads the same day, offset and time; saving them unchanged keeps the start.
    await session.click('[data-session-detail] [data-action="edit"]');
    await session.waitForSelector('[data-session-edit] [data-edit-name]');
    assert.equal(await shownText('[data-edit-schedule] [data-date-field]'), `${p.month} ${p.day}, ${p.year} ${offsetOf(start)}`);
    assert.equal(await shownText('[data-edit-time] [data-time-field]'), time);
    await cloud.clearRequests();
    const toasts = await watchToasts(session);
    await session.click('[data-session-edit] [data-action="save"]');
    await toasts.seen('Changes has been saved.');
    const [put] = await cloud.requests({ method: 'PUT', path: `/api/v1/sessions/${id}` });
    assert.equal(put.status, 200);
    assert.deepEqual({ schedule: put.body.schedule, time: put.body.time }, { schedule: create.body.schedule, time: create.body.time });
    assert.equal(await stored(), start);
  });
});
