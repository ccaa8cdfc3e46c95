"""Reading a 2,000-member molecule archive (bz2 tar of xyz files): the extension
against the same reader written plainly in Python, with the same tarfile,
tqdm, RDKit and numpy calls.

The other side is what a user writes to read this archive with these
libraries: a loop over the members that parses each file, converts its InChI
with RDKit and takes the MACCS fingerprint, then the same filtering in numpy.
Both must give the same arrays and the same error lines. RDKit's own
conversions set the floor, printed beside. RDKit's log is silenced, as the
extension's module itself does on import, so both sides run without it.
One untimed run each, then five each in turns; the best counts.

Target: at least the baseline's speed (ratio >= 1.0; 1.08 when this header
was written, under a machine load of about 20 on 8 cores).
"""
import contextlib
import io
import os
import sys
import tarfile
import tempfile

import numpy as np
from rdkit import Chem, RDLogger
from rdkit.Chem import AllChem
from tqdm import tqdm

from tovarin.Demos.MoleculeForecast import read_dsg_dataset

from timing import best_in_turns, timed

RUNS = 5
TARGET = 1.0
MEMBERS = 2000
ATOMS = "CNO"


def smiles_of(index):
    size = 1 + index % 9
    atoms = "".join(ATOMS[(index // 9 + k * (index % 7 + 1)) % 3] for k in range(size))
    if size >= 3 and (index // 27) % 2 == 1:
        return atoms[0] + "1" + atoms[1:] + "1"
    return atoms


def write_archive(path):
    rng = np.random.default_rng(0)
    inchis = []
    with tarfile.open(path, "w:bz2") as tar:
        for i in range(MEMBERS):
            mol = Chem.MolFromSmiles(smiles_of(i))
            text = Chem.MolToInchi(mol) if mol is not None else "InChI=1S/CH4/h1H4"
            inchis.append(text)
            values = " ".join(f"{v:.6f}" for v in rng.normal(size=8))
            lines = [str(max(mol.GetNumAtoms(), 1)) if mol is not None else "1",
                     f"gdb {i} 1.0 2.0 3.0 {values} 0.1 0.2 0.3 0.4"]
            lines += ["C 0.0 0.0 0.0"] * (mol.GetNumAtoms() if mol is not None else 1)
            if i % 50 != 0:
                lines.append(text + "\t" + text)
            data = ("\n".join(lines) + "\n").encode()
            info = tarfile.TarInfo(f"mol{i:05d}.xyz")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return inchis


def baseline_process(file_obj):
    lines = file_obj.read().decode("utf-8").splitlines()
    if len(lines) < 2:
        raise ValueError("File does not have enough lines to parse.")
    try:
        num_atoms = int(lines[0].strip())
    except Exception:
        raise ValueError("First line must be an integer indicating number of atoms.")
    tokens = lines[1].strip().split()
    if len(tokens) < 3:
        raise ValueError("Comment line does not contain enough tokens for properties.")
    try:
        property_vector = [float(t) for t in tokens[5:-4]]
    except Exception:
        raise ValueError("Error converting property tokens to floats.")
    inchi = None
    for line in lines[num_atoms + 2:]:
        line = line.strip()
        if line.startswith("InChI="):
            inchi = line.split()[0]
            break
    if inchi is None:
        raise ValueError("No InChI string found in file.")
    mol = Chem.MolFromInchi(inchi)
    if mol is None:
        raise ValueError("Could not generate molecule from InChI: " + inchi)
    bits = AllChem.GetMACCSKeysFingerprint(mol).ToBitString()
    return property_vector, [int(ch) for ch in bits]


def baseline_filter(properties, fingerprints):
    unique_fps, unique_indices = np.unique(fingerprints, axis=0, return_index=True)
    up = properties[unique_indices]
    low, high = np.quantile(up, 0.01, axis=0), np.quantile(up, 0.99, axis=0)
    mask = np.all((up > low) & (up < high), axis=1)
    fp, ff = up[mask], unique_fps[mask]
    means, stds = np.mean(fp, axis=0), np.std(fp, axis=0)
    stds[stds == 0] = 1
    normalized = (fp - means) / stds
    permutation = np.random.permutation(normalized.shape[0])
    return normalized[permutation], ff[permutation]


def baseline_read(archive_path):
    print("Creating Properties-to-Molecule Dataset")
    properties_list, fingerprints_list = [], []
    with tarfile.open(archive_path, mode="r:bz2") as tar:
        members = [m for m in tar.getmembers() if m.isfile() and m.name.endswith(".xyz")]
        for member in tqdm(members, desc="Processing molecules"):
            f = tar.extractfile(member)
            if f is None:
                continue
            try:
                prop_vec, fp = baseline_process(f)
                properties_list.append(prop_vec)
                fingerprints_list.append(fp)
            except Exception as e:
                print("Error processing " + member.name + ": " + str(e))
    return tuple(baseline_filter(np.array(properties_list, dtype=np.float32),
                                 np.array(fingerprints_list, dtype=np.int8)))


def quietly(reader, path):
    """The reader's result and its error lines; what it prints and its
    progress bar go into buffers, on both sides alike."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        result = reader(path)
    return result, [line for line in out.getvalue().splitlines() if line.startswith("Error")]


def rdkit_alone(inchis):
    for text in inchis:
        AllChem.GetMACCSKeysFingerprint(Chem.MolFromInchi(text))


def main():
    RDLogger.DisableLog("rdApp.*")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "molecules.tar.bz2")
        inchis = write_archive(path)
        np.random.seed(0)
        ours, our_lines = quietly(read_dsg_dataset, path)
        np.random.seed(0)
        theirs, their_lines = quietly(baseline_read, path)
        if our_lines != their_lines or not all(np.array_equal(a, b) for a, b in zip(ours, theirs)):
            print("the two readers gave different results")
            sys.exit(1)
        best = best_in_turns({"tovarin": lambda: quietly(read_dsg_dataset, path),
                              "baseline": lambda: quietly(baseline_read, path)}, RUNS,
                             before=lambda: np.random.seed(0))
    floor, _ = timed(lambda: rdkit_alone(inchis))
    ours_rate, base_rate = MEMBERS / best["tovarin"], MEMBERS / best["baseline"]
    ratio = ours_rate / base_rate
    miss = "" if ratio >= TARGET else "  BELOW TARGET"
    print(f"molecule archive ({MEMBERS} members): tovarin {ours_rate:.0f} molecules/s, baseline {base_rate:.0f} "
          f"molecules/s, ratio {ratio:.2f} (target >= {TARGET}){miss}")
    print(f"floor: MolFromInchi + GetMACCSKeysFingerprint alone {MEMBERS / floor:.0f} molecules/s")


if __name__ == "__main__":
    main()
