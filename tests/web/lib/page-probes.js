// Measurements of the page taken inside the page itself, shared by the chromium page tests and
// the end-to-end tests in the real editor (WebKitGTK). The file is one expression: an object of
// functions, so that a test can evaluate `(<file>).layout()` in either browser.
({
  // Every control of the shown tab can be brought into view by scrolling and then lies inside
  // the tab panel, above the footer, and is what the pointer hits at its centre.
  // Returns { checked, problems } for the tab that is shown.
  layout() {
    const SELECTOR = "input, select, button, .knob-svg, .knob-value, .library-item, #ref-pitch-knob, "
      + ".panel-section-header, .panel-caret, .key";
    const panel = document.querySelector(".tab-content.active");
    const footer = document.getElementById("footer").getBoundingClientRect();
    const problems = [];
    let checked = 0;
    const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + "." + String(e.className.baseVal ?? e.className).trim().split(/\s+/).join(".")
      + (e.dataset && e.dataset.index !== undefined ? "[" + e.dataset.index + "]" : "")
      + (e.dataset && e.dataset.degree !== undefined ? "[" + e.dataset.degree + "]" : "")
      + (e.dataset && e.dataset.id !== undefined ? "[" + e.dataset.id + "]" : "");
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const scrolls = (e) => /(auto|scroll)/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1;

    // Scroll each scrolling ancestor, innermost first, just enough to show the element.
    const reveal = (e) => {
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (!scrolls(a)) continue;
        const box = a.getBoundingClientRect();
        const r = e.getBoundingClientRect();
        if (r.bottom > box.bottom) a.scrollTop += Math.min(r.bottom - box.bottom, r.top - box.top);
        else if (r.top < box.top) a.scrollTop -= box.top - r.top;
      }
    };

    const panelBox = panel.getBoundingClientRect();
    if (panelBox.bottom > footer.top + 0.5)
      problems.push("the tab panel ends at " + panelBox.bottom + ", under the footer at " + footer.top);

    const controls = [...panel.querySelectorAll(SELECTOR)];
    if (panel.id !== "sound-tab" && panel.id !== "effects-tab" && panel.id !== "techniques-tab" && panel.id !== "tuning-tab")
      problems.push("no tab shown");
    const footerControls = [...document.querySelectorAll("#footer input, #footer .key, #tooltip-toggle")];
    for (const e of [...controls, ...footerControls]) {
      if (!shown(e)) continue;
      const inFooter = !panel.contains(e);
      if (!inFooter) reveal(e);
      const r = e.getBoundingClientRect();
      const p = panel.getBoundingClientRect();
      checked += 1;
      if (!inFooter) {
        if (r.bottom > footer.top + 0.5) problems.push(name(e) + " lies under the footer (bottom " + r.bottom + ")");
        if (r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5) problems.push(name(e) + " cannot be scrolled into the panel");
        if (r.left < p.left - 0.5 || r.right > p.right + 0.5) problems.push(name(e) + " sticks out of the panel sideways");
      }
      const x = Math.min(Math.max(r.left + r.width / 2, r.left + 1), r.right - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, r.top + 1), r.bottom - 1);
      const hit = document.elementFromPoint(x, y);
      const label = hit && hit.closest("label");
      const ok = hit && (hit === e || e.contains(hit) || (label && label.htmlFor === e.id) || hit.closest(".key") === e);
      if (!ok) problems.push(name(e) + " is covered by " + (hit ? name(hit) : "nothing"));
    }
    panel.scrollTop = 0;
    return { checked, problems };
  },

  // Text against background contrast (WCAG) of an element, from its computed colours; the
  // background is the first opaque one found going up, with translucent ones laid over it.
  contrast(e) {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const background = (el) => {
      const layers = [];
      for (let a = el; a; a = a.parentElement) {
        const c = parse(getComputedStyle(a).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      let colour = [255, 255, 255, 1];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((x) => {
        const s = x / 255;
        return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const back = background(e);
    const text = over(parse(getComputedStyle(e).color), back);
    return { text: ratio(text, back), background: back, luminance: luminance(back) };
  },

  // The degree buttons' text contrast when on and when off, and how far apart on and off are.
  degreeButtons() {
    const buttons = [...document.querySelectorAll("#degreeButtonContainer .degree-btn")];
    const on = buttons.find((b) => b.classList.contains("active"));
    const off = buttons.find((b) => !b.classList.contains("active"));
    const measure = (b) => b ? this.contrast(b) : null;
    const a = measure(on);
    const b = measure(off);
    const apart = a && b ? (Math.max(a.luminance, b.luminance) + 0.05) / (Math.min(a.luminance, b.luminance) + 0.05) : 0;
    return { on: a && a.text, off: b && b.text, apart };
  },

  // The header's items share one line inside its 40 px.
  headerOnOneLine() {
    const header = document.getElementById("header").getBoundingClientRect();
    const items = [...document.getElementById("header").children].map((e) => e.getBoundingClientRect());
    const name = document.getElementById("preset-name-display");
    return {
      inside: items.every((r) => r.top >= header.top - 0.5 && r.bottom <= header.bottom + 0.5),
      oneRow: items.every((r) => Math.abs((r.top + r.bottom) / 2 - (items[0].top + items[0].bottom) / 2) < 2),
      nameClipped: name.scrollWidth > name.clientWidth,
      nameHeight: name.getBoundingClientRect().height
    };
  },

  // A drawn table of the shown view fits the view area: nothing outside, no scroll bars.
  tableFits(viewId) {
    const view = document.getElementById(viewId);
    const table = view.querySelector("table");
    const area = view.getBoundingClientRect();
    const box = table.getBoundingClientRect();
    const cells = [...table.querySelectorAll("td, th")].map((c) => c.getBoundingClientRect());
    const within = (r) => r.left >= area.left - 0.5 && r.right <= area.right + 0.5 && r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5;
    const scrollers = [view, ...view.querySelectorAll("*")].filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
      .filter((e) => /(auto|scroll)/.test(getComputedStyle(e).overflow));
    return {
      columns: table.rows[0].cells.length - 1,
      rows: table.rows.length - 1,
      fits: within(box) && cells.every(within),
      scrollBars: scrollers.length,
      width: box.width,
      height: box.height
    };
  },

  // A drawn table too large for the view scrolls inside it: the scrolling box lies in the view,
  // scrolled to its far corner it shows the last row and column with the header row and the
  // degree column still in sight, and no text of the table is below 9 px.
  tableScrolls(viewId) {
    const view = document.getElementById(viewId);
    const holder = view.querySelector(".viz-fit");
    const table = holder.querySelector("table");
    const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
    const area = view.getBoundingClientRect();
    const box = holder.getBoundingClientRect();
    const shownBox = { left: box.left + holder.clientLeft, top: box.top + holder.clientTop,
      right: box.left + holder.clientLeft + holder.clientWidth, bottom: box.top + holder.clientTop + holder.clientHeight };
    holder.scrollLeft = holder.scrollWidth;
    holder.scrollTop = holder.scrollHeight;
    const rows = [...table.rows];
    const last = rows.at(-1).cells;
    const result = {
      columns: rows[0].cells.length - 1,
      rows: rows.length - 1,
      scrolls: holder.scrollWidth > holder.clientWidth + 1 || holder.scrollHeight > holder.clientHeight + 1,
      // every row in sight at once, above the sideways scroll bar
      allRowsShown: holder.scrollHeight <= holder.clientHeight + 1,
      inView: inside(box, area),
      farCornerShown: inside(last[last.length - 1].getBoundingClientRect(), shownBox),
      headerShown: inside(rows[0].cells[last.length - 1].getBoundingClientRect(), shownBox),
      labelsShown: inside(last[0].getBoundingClientRect(), shownBox),
      smallest: Math.min(...[...table.querySelectorAll("td, th, span")].map((e) => parseFloat(getComputedStyle(e).fontSize)))
    };
    holder.scrollLeft = 0;
    holder.scrollTop = 0;
    return result;
  },

  // Every text the page shows now: each text node (and each field's value) that can be seen,
  // with its size in CSS px as drawn (ancestor transforms included), its colour with the opacity
  // of everything above it, and the boxes its glyphs take on screen, cut to what scrolling boxes
  // and the container let show. A text under another element is not shown and not listed.
  texts() {
    const container = document.getElementById("plugin-container");
    const bounds = container.getBoundingClientRect();
    const items = [];
    const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase()
      + (String(e.className.baseVal ?? e.className).trim() ? "." + String(e.className.baseVal ?? e.className).trim().split(/\s+/).join(".") : "");
    const path = (e) => {
      const parts = [];
      for (let a = e; a && a !== container && parts.length < 3; a = a.parentElement) parts.unshift(name(a));
      return parts.join(" > ");
    };
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const opacityOf = (e) => {
      let o = 1;
      for (let a = e; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
      return o;
    };
    const scaleOf = (e) => {
      if (e instanceof SVGElement) {
        const m = (e.ownerSVGElement ? e : e).getScreenCTM();
        return m ? Math.hypot(m.a, m.b) : 1;
      }
      let s = 1;
      for (let a = e; a; a = a.parentElement) {
        const t = getComputedStyle(a).transform;
        const m = /matrix\(([^)]+)\)/.exec(t);
        if (m) {
          const [ma, mb] = m[1].split(",").map(Number);
          s *= Math.hypot(ma, mb);
        }
      }
      return s;
    };
    // The part of r that scrolling ancestors and the container let show.
    const visiblePart = (e, r) => {
      let box = { left: bounds.left + 3, top: bounds.top + 3, right: bounds.right - 3, bottom: bounds.bottom - 3 };
      for (let a = e.parentElement; a && a !== container; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (!/(auto|scroll|hidden)/.test(s.overflowX + s.overflowY)) continue;
        const b = a.getBoundingClientRect();
        box = { left: Math.max(box.left, b.left + a.clientLeft), top: Math.max(box.top, b.top + a.clientTop),
          right: Math.min(box.right, b.left + a.clientLeft + a.clientWidth), bottom: Math.min(box.bottom, b.top + a.clientTop + a.clientHeight) };
      }
      const v = { left: Math.max(r.left, box.left), top: Math.max(r.top, box.top), right: Math.min(r.right, box.right), bottom: Math.min(r.bottom, box.bottom) };
      return v.right - v.left >= 1 && v.bottom - v.top >= Math.min(r.bottom - r.top, 4) * 0.75 ? v : null;
    };
    const seen = (e, r) => {
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      const hit = document.elementFromPoint(x, y);
      return !!hit && (hit === e || e.contains(hit) || hit.contains(e) || (hit.closest && hit.closest("label") && hit.closest("label").htmlFor === e.id));
    };
    const add = (e, text, rects) => {
      const s = getComputedStyle(e);
      if (s.visibility === "hidden") return;
      const opacity = opacityOf(e);
      if (opacity <= 0.01) return;
      const shown = rects.map((r) => visiblePart(e, r)).filter((r) => r && seen(e, r));
      if (shown.length === 0) return;
      const colour = parse(e instanceof SVGElement ? s.fill : s.color);
      colour[3] *= opacity;
      items.push({
        name: path(e), text: text.trim().slice(0, 40), size: parseFloat(s.fontSize) * scaleOf(e), colour,
        rects: shown.map((r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }))
      });
    };

    const walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.nodeValue.trim()) continue;
      const e = node.parentElement;
      if (!e || e.closest("select, option, script, style, title")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      add(e, node.nodeValue, [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0));
    }
    // What a field or list shows lies in its content box.
    for (const e of container.querySelectorAll("select, input:not([type=range]):not([type=checkbox])")) {
      const text = e instanceof HTMLSelectElement ? (e.options[e.selectedIndex]?.textContent ?? "") : (e.value || e.placeholder);
      if (!text.trim() || e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      const left = r.left + e.clientLeft + parseFloat(s.paddingLeft);
      const top = r.top + e.clientTop + parseFloat(s.paddingTop);
      const right = r.left + e.clientLeft + e.clientWidth - parseFloat(s.paddingRight);
      const bottom = r.top + e.clientTop + e.clientHeight - parseFloat(s.paddingBottom);
      const height = Math.min(bottom - top, parseFloat(s.fontSize) * 1.3);
      const middle = (top + bottom) / 2;
      add(e, text, [{ left, right, top: middle - height / 2, bottom: middle + height / 2 }]);
    }
    return items;
  },

  // Makes every text of the page transparent (and back), so that a picture shows what lies
  // behind the texts alone. Only the style's object model is used: the page's policy lets no
  // inline style in.
  hideTexts(hide) {
    const all = [document.getElementById("plugin-container"), ...document.querySelectorAll("#plugin-container *")];
    const properties = ["color", "-webkit-text-fill-color", "fill", "caret-color", "text-shadow"];
    for (const e of all) {
      if (!e.style) continue;
      if (hide) {
        for (const p of properties) e.style.setProperty(p, p === "text-shadow" ? "none" : "transparent", "important");
      } else {
        for (const p of properties) e.style.removeProperty(p);
      }
    }
    // a shape's fill is not text: only the texts of drawings are hidden
    if (hide) for (const e of document.querySelectorAll("#plugin-container svg *:not(text):not(tspan)")) e.style.removeProperty("fill");
  },

  // Widths that depend only on the font the page's stack resolves to.
  fontMetrics() {
    const probe = document.createElement("span");
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap;font-size:100px";
    document.body.append(probe);
    probe.textContent = "Kelvatre Velisto 0123456789";
    const serif = probe.getBoundingClientRect().width;
    probe.style.fontFamily = "var(--mono)";
    const mono = probe.getBoundingClientRect().width;
    probe.remove();
    return { serif: Math.round(serif), mono: Math.round(mono), sound: this.soundTab().content };
  },

  // The SOUND tab: the height its content takes (padding included), how far it would scroll,
  // and where its lowest control ends against the footer's top, with the tab scrolled to its top.
  soundTab() {
    const tab = document.getElementById("sound-tab");
    const shownBefore = tab.classList.contains("active");
    tab.classList.add("active");
    tab.scrollTop = 0;
    const box = tab.getBoundingClientRect();
    const style = getComputedStyle(tab);
    const children = [...tab.children].map((e) => e.getBoundingClientRect().bottom);
    const content = Math.round(Math.max(...children) - box.top - tab.clientTop + parseFloat(style.paddingBottom));
    const lowest = Math.max(...[...tab.querySelectorAll("input, select, .value-text, label")].map((e) => e.getBoundingClientRect().bottom));
    const result = { content, scrolls: tab.scrollHeight - tab.clientHeight, lowest: Math.round(lowest),
      footer: Math.round(document.getElementById("footer").getBoundingClientRect().top) };
    if (!shownBefore) tab.classList.remove("active");
    return result;
  },

  // The TUNING tab's interval list: its header shown whole, no sideways scrolling, and every
  // deviation text inside the list's visible width.
  intervalList() {
    const list = document.getElementById("interval-list");
    const header = list.querySelector(".interval-header");
    const right = list.getBoundingClientRect().left + list.clientLeft + list.clientWidth;
    const deviations = [...list.querySelectorAll(".deviation")].filter((d) => d.textContent !== "");
    return {
      headerWhole: header.scrollWidth <= header.clientWidth,
      sideways: list.scrollWidth > list.clientWidth,
      deviationsCut: deviations.filter((d) => d.getBoundingClientRect().right > right + 0.5).length,
      rows: list.querySelectorAll(".interval-row").length
    };
  },

  // The Polar view's drawing, recorded from its drawing calls from now on: each node (circle)
  // and each label's box. recordWheel() once, before the wheel is drawn; wheelClashes() after.
  recordWheel() {
    if (window.__kvWheelRecorded) return;
    window.__kvWheelRecorded = true;
    const proto = CanvasRenderingContext2D.prototype;
    const [arc, fillText, clearRect] = [proto.arc, proto.fillText, proto.clearRect];
    window.__kvWheel = { nodes: [], labels: [] };
    proto.clearRect = function (...args) {
      if (this.canvas.id === "polar-canvas") window.__kvWheel = { nodes: [], labels: [] };
      return clearRect.apply(this, args);
    };
    proto.arc = function (x, y, r, ...rest) {
      if (this.canvas.id === "polar-canvas" && r < 10 && !(r === 3 && x === 90 && y === 90)) window.__kvWheel.nodes.push({ x, y, r });
      return arc.call(this, x, y, r, ...rest);
    };
    proto.fillText = function (text, x, y, ...rest) {
      if (this.canvas.id === "polar-canvas") {
        const m = this.measureText(text);
        window.__kvWheel.labels.push({ text: String(text), left: x - m.width / 2, right: x + m.width / 2,
          top: y - m.actualBoundingBoxAscent, bottom: y + m.actualBoundingBoxDescent });
      }
      return fillText.call(this, text, x, y, ...rest);
    };
  },

  // What the last drawing of the wheel put over something else: labels over labels, labels over
  // nodes, nodes over nodes, and labels past the drawing's edge.
  wheelClashes() {
    const { nodes, labels } = window.__kvWheel;
    const clash = [];
    const boxHitsDot = (b, d) => Math.max(b.left - d.x, 0, d.x - b.right) ** 2 + Math.max(b.top - d.y, 0, d.y - b.bottom) ** 2 < d.r * d.r;
    labels.forEach((a, i) => labels.slice(i + 1).forEach((b) => {
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) clash.push(a.text + "/" + b.text);
    }));
    labels.forEach((b) => nodes.forEach((d, k) => { if (boxHitsDot(b, d)) clash.push(b.text + " on node " + k); }));
    labels.forEach((b) => { if (b.left < 0 || b.top < 0 || b.right > 180 || b.bottom > 180) clash.push(b.text + " cut at the edge"); });
    nodes.forEach((a, i) => nodes.slice(i + 1).forEach((b, j) => {
      if (Math.hypot(a.x - b.x, a.y - b.y) < a.r + b.r) clash.push("nodes " + i + "/" + (i + 1 + j));
    }));
    return { nodes: nodes.length, labels: labels.length, clash };
  }
})
