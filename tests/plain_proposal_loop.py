"""The proposal model's training written out as plain torch: the yardstick of
the parity tests and of the training benchmark.

Same data handling, same torch calls in the same order (so a seeded run
draws the same numbers): binary elements masked out, zero ranges divided by
1, a one-row training batch left out when the network normalises, and an
epoch without validation elements never counted as the best."""

import math

import numpy as np
import torch
from torch.utils.data import DataLoader, TensorDataset

from tovarin.optimization.TovarinModel.Architectures import Proposal_Net


def scale(X, mins, maxs):
    """Solution values in the scaled space, as numpy computes them."""
    mins = np.array(mins, dtype=np.float32)
    ranges = np.array(maxs, dtype=np.float32) - mins
    divisors = np.where(ranges == 0, np.float32(1), ranges)
    return np.clip(((X - mins) / divisors) * 2.0 - 1.0, -1.0, 1.0)


def loss_sums(net, p, x, m):
    """The masked squared distances to the nearer candidate, and the number
    of present elements."""
    o = net(p).reshape(len(p), x.shape[1], 2)
    nearer = ((x.unsqueeze(-1) - o) ** 2).min(dim=2).values
    return (nearer * m).sum(), m.sum()


def validation(net, loader):
    """(validation loss, number of present elements) in evaluation mode."""
    net.eval()
    total = count = 0.0
    with torch.no_grad():
        for p, x, m in loader:
            batch_total, batch_count = loss_sums(net, p, x, m)
            total += batch_total.item()
            count += batch_count.item()
    return total / max(count, 1.0), count


def loader(P, X, M, mins, maxs, batch_size, shuffle):
    def tensor(a):
        return torch.tensor(a, dtype=torch.float32)

    return DataLoader(TensorDataset(tensor(P), tensor(scale(X, mins, maxs)), tensor(M)), batch_size=batch_size,
                      shuffle=shuffle)


def write_state(net, path):
    torch.save(net.state_dict(), path)


def read_state(net, path):
    net.load_state_dict(torch.load(path))


def train(P, X, M, P_val, X_val, M_val, mins, maxs, types, nHiddens, epochs, batch_size, lr, checkpoint,
          write=write_state, read=read_state):
    """Trains a new Proposal_Net; returns (network rebuilt from the best
    checkpoint, best validation loss, best epoch). Each new best is written
    to `checkpoint` by write(net, checkpoint), with torch.save unless told
    otherwise; read(new_net, checkpoint) loads it back into a new network."""
    P, X, P_val, X_val = (np.array(a) for a in (P, X, P_val, X_val))
    M, M_val = np.array(M), np.array(M_val)
    n = X.shape[1]
    net = Proposal_Net(nHiddens, P.shape[1], 2 * n)
    binary = [j for j, t in enumerate(types) if t == 0]
    M[:, binary] = 0
    M_val[:, binary] = 0
    net.train()
    optimizer = torch.optim.Adam(net.parameters(), lr=lr)

    train_loader = loader(P, X, M, mins, maxs, batch_size, True)
    val_loader = loader(P_val, X_val, M_val, mins, maxs, batch_size, False)

    best, best_epoch = math.inf, 0
    for epoch in range(epochs):
        net.train()
        for p, x, m in train_loader:
            optimizer.zero_grad()
            if len(net.bns) > 0 and len(p) == 1:
                continue
            total, count = loss_sums(net, p, x, m)
            if count.item() == 0:
                continue
            (total / count).backward()
            optimizer.step()
        val_loss, val_count = validation(net, val_loader)
        if val_count > 0 and val_loss < best:
            best, best_epoch = val_loss, epoch + 1
            write(net, checkpoint)
    if best_epoch == 0:
        write(net, checkpoint)
        best_epoch = epochs
    net = Proposal_Net(nHiddens, P.shape[1], 2 * n)
    read(net, checkpoint)
    return net, best, best_epoch
