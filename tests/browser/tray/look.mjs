// Checks every screen of the tray's pages gets: a screenshot in each colour scheme with
// no serious accessibility finding, and a name for every visible field.
import assert from 'node:assert/strict';

export async function look(world, page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await world.screenshot(page, `${name}-${scheme}`);
    assert.deepEqual(await world.axeSerious(page), [], `${name} (${scheme})`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Visible inputs and lists without a label, an aria-label or aria-labelledby.
export async function unlabelled(page) {
  return page.evaluate(() => [...document.querySelectorAll('input, select')]
    .filter((el) => el.offsetParent !== null)
    .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
    .map((el) => el.outerHTML));
}
