#!/usr/bin/env python3
"""Writes a classroom package's two large files for the install benchmark: FOLDER/
ollama-amd64.tar, an OCI archive of docker.io/ollama/ollama:latest with one layer of
IMAGE_BYTES (as `podman save --format oci-archive` writes it, which the podman stand-in
loads back), and FOLDER/llama3.2.tar, llama3.2's manifest with a config and one layer of
MODEL_BYTES, as the package's maker archives them. Not zeros: the same 1 MiB of noise
over and over, each MiB marked with its number. pakke.json is the benchmark's own work.

    make_package.py FOLDER IMAGE_BYTES MODEL_BYTES"""
import hashlib
import io
import json
import os
import sys
import tarfile

MIB = 1 << 20
NOISE = hashlib.shake_256(b"fjelltavlaren").digest(MIB)


class Noise(io.RawIOBase):
    """`size` bytes of noise, read as a file, hashed as it is read."""

    def __init__(self, size):
        self.left, self.at, self.sha = size, 0, hashlib.sha256()

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left, MIB - self.at % MIB)
        if n <= 0:
            return 0
        start = self.at % MIB
        piece = bytearray(NOISE[start:start + n])
        if start == 0:
            piece[:8] = (self.at // MIB).to_bytes(8, "little")
        b[:n] = piece
        self.sha.update(piece)
        self.left -= n
        self.at += n
        return n


def digest_of(size):
    """The sum of `size` bytes of noise, read once to know it before the archive is written."""
    src = Noise(size)
    while src.read(8 * MIB):
        pass
    return src.sha.hexdigest()


def add(tar, name, data=None, size=None):
    info = tarfile.TarInfo(name)
    info.mode, info.mtime = 0o644, 0
    if data is not None:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        info.size = size
        tar.addfile(info, io.BufferedReader(Noise(size), MIB))


def write_image(path, size):
    layer = digest_of(size)
    config = json.dumps({"architecture": "amd64", "os": "linux"}).encode()
    config_ref = {"digest": "sha256:" + hashlib.sha256(config).hexdigest(), "size": len(config)}
    manifest = json.dumps({"schemaVersion": 2, "config": config_ref,
                           "layers": [{"digest": "sha256:" + layer, "size": size}]}).encode()
    manifest_hex = hashlib.sha256(manifest).hexdigest()
    index = json.dumps({"schemaVersion": 2, "manifests": [{
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "digest": "sha256:" + manifest_hex, "size": len(manifest),
        "annotations": {"org.opencontainers.image.ref.name": "docker.io/ollama/ollama:latest"}}]})
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        add(t, "oci-layout", b'{"imageLayoutVersion": "1.0.0"}')
        add(t, "index.json", index.encode())
        add(t, "blobs/sha256/" + config_ref["digest"][7:], config)
        add(t, "blobs/sha256/" + manifest_hex, manifest)
        add(t, "blobs/sha256/" + layer, size=size)


def write_model(path, size):
    layer = digest_of(size)
    config = b'{"model_format":"gguf","model_family":"llama"}'
    config_hex = hashlib.sha256(config).hexdigest()
    manifest = json.dumps({"schemaVersion": 2, "config": {"digest": "sha256:" + config_hex,
                                                          "size": len(config)},
                           "layers": [{"digest": "sha256:" + layer, "size": size}]}).encode()
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as t:
        add(t, "models/manifests/registry.ollama.ai/library/llama3.2/latest", manifest)
        add(t, "models/blobs/sha256-" + config_hex, config)
        add(t, "models/blobs/sha256-" + layer, size=size)


def main():
    folder, image_bytes, model_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    write_image(os.path.join(folder, "ollama-amd64.tar"), image_bytes)
    write_model(os.path.join(folder, "llama3.2.tar"), model_bytes)


if __name__ == "__main__":
    main()
