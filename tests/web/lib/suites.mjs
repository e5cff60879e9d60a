// Table-driven checks shared by the tab tests: every bound slider and dropdown shows its default,
// round-trips a value, follows a host change and (sliders) resets on double-click.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { PARAM, toNormalised } from "./params.mjs";
import {
  openPage, settle, text, hostSet, setRange, plain, markLog, logSince, isOneGesture, protocolState, switchTab,
  selectOption
} from "./harness.mjs";

const near = (a, b, tolerance) => Math.abs(a - b) <= tolerance;

// rows: [id, default text, [page plain, its text], [host plain, its text], ...more [host plain, text]]
export function sliderSuite(env, title, tab, rows, { prepare } = {}) {
  describe(title, () => {
    let p;
    before(async () => {
      p = await openPage(env);
      await switchTab(p.page, tab);
      if (prepare) await prepare(p.page);
    });
    after(async () => {
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      assert.deepEqual(p.errors(), []);
      await p.close();
    });

    for (const [id, defaultText, [pagePlain, pageText], ...hostRows] of rows) {
      const param = PARAM[id];
      it(`${id}: shows ${defaultText} at the default`, async () => {
        assert.equal(await text(p.page, `#${id}Value`), defaultText);
      });

      it(`${id}: a page change to ${pageText} reaches the parameter as one gesture`, async () => {
        const mark = await markLog(p.page);
        await setRange(p.page, id, toNormalised(param, pagePlain));
        assert.ok(near(await plain(p.page, id), pagePlain, param.interval / 2 + 1e-6), `plain ${await plain(p.page, id)}`);
        assert.equal(await text(p.page, `#${id}Value`), pageText);
        assert.ok(isOneGesture(await logSince(p.page, mark, id)));
      });

      for (const [hostPlain, hostText] of hostRows) {
        it(`${id}: follows a host change to ${hostPlain} (${hostText})`, async () => {
          await hostSet(p.page, id, hostPlain);
          assert.equal(await text(p.page, `#${id}Value`), hostText);
          const v = await p.page.evaluate((i) => Number(document.getElementById(i).value), id);
          assert.ok(near(v, toNormalised(param, hostPlain), 0.0006), `input at ${v}`);
        });
      }

      {
        it(`${id}: double-click resets to the default as a complete gesture`, async () => {
          await hostSet(p.page, id, hostRows[0][0]);
          const mark = await markLog(p.page);
          await p.page.dblclick("#" + id);
          await settle(p.page);
          assert.ok(near(await plain(p.page, id), param.def, 1e-5), `plain ${await plain(p.page, id)}`);
          assert.equal(await text(p.page, `#${id}Value`), defaultText);
          const log = (await logSince(p.page, mark, id)).filter((e) => e.source === "page");
          assert.equal(log.at(-1).what, "end");
          assert.ok(log.filter((e) => e.what === "set").every((e) => e.gestureOpen));
        });
      }
    }
  });
}

// rows: [id, default option text, [page index, its text], [host index, its text]]
export function dropdownSuite(env, title, tab, rows) {
  describe(title, () => {
    let p;
    before(async () => {
      p = await openPage(env);
      await switchTab(p.page, tab);
    });
    after(async () => {
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      await p.close();
    });
    const shown = (id) => p.page.evaluate((i) => {
      const s = document.getElementById(i);
      return s.options[s.selectedIndex]?.textContent ?? null;
    }, id);

    for (const [id, defaultText, [pageIndex, pageText], [hostIndex, hostText]] of rows) {
      it(`${id}: shows "${defaultText}" at the default`, async () => {
        assert.equal(await shown(id), defaultText);
      });
      it(`${id}: choosing "${pageText}" sets choice ${pageIndex}`, async () => {
        await selectOption(p.page, id, pageIndex);
        assert.equal(await plain(p.page, id), pageIndex);
        assert.equal(await shown(id), pageText);
      });
      it(`${id}: a host change to choice ${hostIndex} selects "${hostText}"`, async () => {
        await hostSet(p.page, id, hostIndex);
        assert.equal(await shown(id), hostText);
      });
    }
  });
}
