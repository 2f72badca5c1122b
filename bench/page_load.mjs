// Loads the launcher page in headless Chromium and prints, per run, the milliseconds from
// the start of navigation until the page has loaded and its first version check has been
// answered, the bytes the page's own requests transferred (headers included), and the
// milliseconds until the version check was sent:
//
//   node bench/page_load.mjs URL RUNS      URL: the launcher's printed address
//   node bench/page_load.mjs --bare URL RUNS
//
// --bare loads any page and waits for its load event only: with a page that loads nothing
// else (the launcher's "/icons/" listing) it shows what one navigation costs this browser on
// this machine.
//
// Each run is a fresh browser context (nothing cached; the launcher forbids caching anyway).
// The browser's own favicon request is not counted.
import { launchBrowser } from '../e2e/browser/harness.mjs';

const bare = process.argv[2] === '--bare';
const [url, runs = '20'] = process.argv.slice(bare ? 3 : 2);
const browser = await launchBrowser();
try {
  for (let i = 0; i < Number(runs) + 3; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    if (bare) {
      const ms = await page.evaluate(
        () => performance.getEntriesByType('navigation')[0].loadEventEnd,
      );
      if (i >= 3) console.log(ms.toFixed(3));
      await context.close();
      continue;
    }
    await page.waitForFunction(() =>
      performance
        .getEntriesByType('resource')
        .some((e) => e.name.endsWith('/api/version') && e.responseEnd > 0),
    );
    const [ms, bytes, asked] = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const resources = performance.getEntriesByType('resource');
      const version = resources.find((e) => e.name.endsWith('/api/version'));
      const all = [nav, ...resources];
      const ms = Math.max(nav.loadEventEnd, version.responseEnd);
      return [ms, all.reduce((n, e) => n + e.transferSize, 0), version.startTime];
    });
    // The first runs warm up the browser process.
    if (i >= 3) console.log(`${ms.toFixed(3)} ${bytes} ${asked.toFixed(3)}`);
    await context.close();
  }
} finally {
  await browser.close();
}
