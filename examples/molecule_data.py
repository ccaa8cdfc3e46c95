"""Molecule property data from an archive of extended-XYZ files.

Writes a small archive: ten molecules with distinct fingerprints, octane (whose
MACCS keys equal heptane's) and a member without an InChI line. The reader
keeps heptane and drops octane as a repeat, drops the smallest and largest
molecule of every property column, and normalises the eight survivors.
"""
import io
import math
import os
import tarfile
import tempfile

import numpy as np
from rdkit import Chem
from rdkit.Chem import AllChem

from tovarin.Demos.MoleculeForecast import read_dsg_dataset

SMILES = ["C", "O", "N", "CCO", "CCCCCCC", "CCC", "C1CCCCC1", "CN", "c1ccncc1", "c1ccccc1"]


def member_text(smiles, properties):
    inchi = Chem.MolToInchi(Chem.MolFromSmiles(smiles))
    comment = " ".join(["gdb", "1", "0.0", "0.0", "0.0"] + [repr(v) for v in properties] + ["a", "b", "c", "d"])
    return f"1\n{comment}\nC 0.0 0.0 0.0\n{inchi}\n".encode()


def write_archive(path):
    members = [(f"mol{i}.xyz", member_text(s, [i + k / 10 for k in range(8)])) for i, s in enumerate(SMILES)]
    members.append(("octane.xyz", member_text("CCCCCCCC", [4.5 + k / 10 for k in range(8)])))
    members.append(("broken.xyz", b"1\ngdb 1 0 0 0 1 2 3 4 5 6 7 8 a b c d\nC 0 0 0\n"))
    with tarfile.open(path, "w:bz2") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def fingerprint(smiles):
    mol = Chem.MolFromInchi(Chem.MolToInchi(Chem.MolFromSmiles(smiles)))
    return tuple(int(ch) for ch in AllChem.GetMACCSKeysFingerprint(mol).ToBitString())


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "molecules.tar.bz2")
        write_archive(path)
        properties, fingerprints = read_dsg_dataset(path)
    print(properties.shape, properties.dtype, fingerprints.shape, fingerprints.dtype)
    molecule_of = {fingerprint(s): i for i, s in enumerate(SMILES)}
    deviation = math.sqrt(5.25)
    expected = {i: [(i + k / 10 - (4.5 + k / 10)) / deviation for k in range(8)] for i in range(1, 9)}
    found = sorted(molecule_of[tuple(int(b) for b in row)] for row in fingerprints)
    rows_match = found == list(range(1, 9)) and all(
        np.allclose(p, expected[molecule_of[tuple(int(b) for b in f)]], atol=1e-5) for p, f in zip(properties, fingerprints))
    print("rows match their molecules:", rows_match)


if __name__ == "__main__":
    main()
