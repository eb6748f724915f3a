// A static server for the built pages on loopback that answers like the program's app:// handler:
// an unknown path yields the entry page, and every HTML page carries the production
// content-security policy with the script module's hash added under script-src.
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

export const basePolicy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; base-uri 'none'; form-action 'none'";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function startStaticServer(dist) {
  const index = await readFile(join(dist, "index.html"), "utf8");
  const module = /<script type="module"[^>]*src="([^"]+)"/.exec(index);
  if (!module) throw new Error("the entry page loads no script module");
  const moduleBytes = await readFile(join(dist, module[1]));
  const hash = `'sha256-${createHash("sha256").update(moduleBytes).digest("base64")}'`;
  const policy = `${basePolicy}; script-src 'self' ${hash}`;

  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/" || path === "") path = "/index.html";
    let file = normalize(join(dist, path));
    if (!file.startsWith(normalize(dist))) file = join(dist, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    const type = types[extname(file)] ?? "application/octet-stream";
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type.startsWith("text/html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, policy, close: () => new Promise((r) => server.close(r)) };
}
