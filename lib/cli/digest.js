'use strict';
// The digest a patch's header records of a file (docs/patch-header.md):
// the SHA-256 of the SHA-256 digests of the file's 256 KiB leaves, one
// after another, followed by the file's length as 8 bytes, little-endian.
// Read through the file's descriptor, one leaf at a time.
const crypto = require('node:crypto');
const fs = require('node:fs');

const LEAF = 256 * 1024;

// { size, digest } of the file at `filePath`, the digest in hex.
async function fileDigest(filePath) {
  const file = await fs.promises.open(filePath, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    if (!(await file.stat()).isFile()) {
      throw Object.assign(new Error(`Path is not a file: ${filePath}`), { code: 'EINVAL', path: filePath });
    }
    const root = crypto.createHash('sha256');
    const leaf = Buffer.alloc(LEAF);
    let size = 0;
    for (;;) {
      let filled = 0;
      while (filled < LEAF) {
        const { bytesRead } = await file.read(leaf, filled, LEAF - filled, size + filled);
        if (bytesRead === 0) break;
        filled += bytesRead;
      }
      if (filled > 0) root.update(crypto.createHash('sha256').update(leaf.subarray(0, filled)).digest());
      size += filled;
      if (filled < LEAF) break;
    }
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(size));
    return { size, digest: root.update(length).digest('hex') };
  } finally {
    await file.close();
  }
}

module.exports = { fileDigest };
