# Screenshots are read from the X server's screen: they must show the page's viewport, whole and in
# page coordinates, wherever the window sits.

# Covers the viewport with a dark page and puts solid blocks at known places: one at each corner and
# one in the middle.
BLOCKS_JS = """
const cover = document.createElement('div');
cover.id = 'e2e-blocks';
cover.style.cssText = 'position:fixed;inset:0;background:#000;z-index:2147483647';
const blocks = [[0, 0, '#ff0000'], [innerWidth - 40, 0, '#00ff00'], [0, innerHeight - 30, '#0000ff'],
                [innerWidth - 40, innerHeight - 30, '#ffff00'], [Math.round(innerWidth / 2), 123, '#ff00ff']];
for (const [left, top, colour] of blocks) {
  const block = document.createElement('div');
  block.style.cssText = `position:absolute;left:${left}px;top:${top}px;width:40px;height:30px;background:${colour}`;
  cover.appendChild(block);
}
document.body.appendChild(cover);
return {size: [innerWidth, innerHeight], blocks};
"""

BLOCK_RGB = {"#ff0000": (255, 0, 0), "#00ff00": (0, 255, 0), "#0000ff": (0, 0, 255), "#ffff00": (255, 255, 0),
             "#ff00ff": (255, 0, 255)}


def _blocks_drawn(app, name):
    """Screenshots until the blocks show; checks the image is the viewport with each block in place."""
    placed = app.execute(BLOCKS_JS)
    shot = {}

    def drawn():
        painted(app)
        shot["png"] = app.session.screenshot()
        width, height, rows = png_pixels(shot["png"])
        shot["size"] = [width, height]
        return all(rows[top + 15][left + 20] == BLOCK_RGB[colour] for left, top, colour in placed["blocks"])
    try:
        wait_until(drawn, f"{name}: the blocks to be drawn", 15)
    finally:
        if "png" in shot:
            save_artefact(app, name + ".png", shot["png"])
    eq(shot["size"], placed["size"], f"{name}: screenshot size")
    _, _, rows = png_pixels(shot["png"])
    # Nothing else is drawn: no pointer of the X server's, no part of the screen outside the page.
    colours = {pixel for row in rows for pixel in row}
    eq(colours - {(0, 0, 0)}, set(BLOCK_RGB.values()), f"{name}: colours in the screenshot besides black")
    for left, top, colour in placed["blocks"]:
        # The block's edges fall exactly where the page put them: inside is its colour, one pixel
        # outside is the cover's black.
        eq(rows[top][left], BLOCK_RGB[colour], f"{name}: top left pixel of the {colour} block")
        eq(rows[top + 29][left + 39], BLOCK_RGB[colour], f"{name}: bottom right pixel of the {colour} block")
        if left + 40 < placed["size"][0]:
            eq(rows[top + 15][left + 40], (0, 0, 0), f"{name}: right of the {colour} block")
        if top > 0:
            eq(rows[top - 1][left + 20], (0, 0, 0), f"{name}: above the {colour} block")
    app.execute("document.getElementById('e2e-blocks').remove()")


@test
def screenshots_show_the_viewport_wherever_the_window_is(app):
    wait_for_app(app)
    _blocks_drawn(app, "at-origin")
    app.session._call("POST", "/window/rect", {"x": 130, "y": 70, "width": 900, "height": 580})
    wait_until(lambda: app.execute("return [screenX, screenY, innerWidth, innerHeight]") == [130, 70, 900, 580],
               "the window to move and shrink")
    _blocks_drawn(app, "moved-900x580")
