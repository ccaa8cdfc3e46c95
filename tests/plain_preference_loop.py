"""Preference training written plainly in torch and numpy, as a yardstick for
Finetuning.train_model: the same networks built in the same order, pairs by
np.repeat and np.vstack, clause values by the dense formulas, torch's own
DataLoader, the hinge of margin 0 and validation of all pairs in one batch.
Not collected by pytest; the parity tests and the benchmark import it."""

import io
import math

import numpy as np
import scipy.special
import torch
import torch.nn as nn
import torch.nn.functional as F

from tovarin.utils.utils import helper_function1


class PlainLearnable(nn.Module):
    def __init__(self, nHiddens, input_dim, numClauses):
        super().__init__()
        self.numClauses = numClauses
        self.layers = nn.ModuleList()
        previous = input_dim
        for width in nHiddens:
            self.layers.append(nn.Linear(previous, width))
            previous = width
        np.random.seed(int(numClauses * 7.3345))
        self.output_layer = nn.Linear(previous, numClauses)
        for layer in self.layers:
            nn.init.kaiming_uniform_(layer.weight, nonlinearity="relu")

    def forward(self, x):
        for layer in self.layers:
            x = F.relu(layer(x))
        return self.output_layer(x)


class PlainConstant(nn.Module):
    def __init__(self, numClauses, device):
        super().__init__()
        self.numClauses = numClauses
        self.device = device
        self.output_layer = nn.Linear(1, numClauses)
        np.random.seed(int(numClauses * 7.3345))

    def forward(self, x):
        return self.output_layer(torch.tensor([1.0], device=self.device))


def repeat_rows(rows, A):
    return np.vstack([np.repeat(rows[i][np.newaxis, :], len(A[i]), axis=0) for i in range(len(rows))])


def pair_arrays(P, X, M, A, obj_x, obj_a):
    """The six pair arrays; each alternative takes its own objective value
    when its entry holds one per alternative, else the entry's one value."""
    P, X, M = np.array(P), np.array(X), np.array(M)
    rows = [np.array(a).flatten()[np.newaxis, :] for entry in A for a in entry]
    alternatives = np.vstack(rows) if rows else np.zeros((0, X.shape[1]))
    chosen = np.concatenate([np.repeat(np.array(v).flatten()[0], len(A[i])) for i, v in enumerate(obj_x)])
    others = []
    for i, v in enumerate(obj_a):
        v = np.array(v).flatten()
        others.append(v if v.size == len(A[i]) else np.repeat(v, len(A[i])))
    return [repeat_rows(P, A), repeat_rows(X, A), repeat_rows(M, A), alternatives, chosen, np.concatenate(others)]


def clause_values(X, all_clauses, k):
    return torch.where(torch.matmul(2 * X - 1, all_clauses) == -k, 0, 1)


def scores(net, p, x, mask, a, clauses, positive, k):
    o_x, o_a = clause_values(x, clauses, k), clause_values(a, clauses, k)
    mask_clauses = torch.where(torch.matmul(mask, positive) == k, 1, 0)
    weights = net(p) * mask_clauses
    return (weights * o_x).sum(1), (weights * o_a).sum(1)


def one_batch_accuracy(net, pairs, clauses, positive, k, maximize, device="cpu"):
    """The share of pairs won, all pairs in one batch."""
    p, x, mask, a, obj_x, obj_a = [torch.tensor(v, dtype=torch.float32, device=device) for v in pairs]
    with torch.no_grad():
        s_x, s_a = scores(net, p, x, mask, a, clauses, positive, k)
        correct = (obj_x + s_x > obj_a + s_a) if maximize else (obj_x - s_x < obj_a - s_a)
    return correct.float().mean().item()


def clause_tensors(n, k, device="cpu"):
    matrix = np.asarray(helper_function1(n, k))
    return (torch.tensor(matrix, dtype=torch.float32, device=device),
            torch.tensor(np.abs(matrix), dtype=torch.float32, device=device))


def train(train_sets, val_sets, k, is_const, maximize, nHiddens=(32,), batchSize=500, lr=0.001, nEpochs=100,
          val_freq=10, device="cpu"):
    """train_sets and val_sets: (P, X, mask, A, Obj_X, Obj_A). Returns the
    network of the best validated epoch (or of the last one), the loss text
    of every epoch and the final accuracy over all validation pairs."""
    train_pairs, val_pairs = pair_arrays(*train_sets), pair_arrays(*val_sets)
    d, n = train_pairs[0].shape[1], train_pairs[1].shape[1]
    numClauses = 2 ** k * int(scipy.special.binom(n, k))
    net = PlainConstant(numClauses, device) if is_const else PlainLearnable(list(nHiddens), d, numClauses)
    net.to(device).train()
    clauses, positive = clause_tensors(n, k, device)
    optimizer = torch.optim.Adam(net.parameters(), lr=lr)
    dataset = torch.utils.data.TensorDataset(*[torch.tensor(v, dtype=torch.float32) for v in train_pairs])
    loader = torch.utils.data.DataLoader(dataset, batch_size=batchSize, shuffle=True)
    best, best_state, losses = math.inf, None, []
    for epoch in range(nEpochs):
        batch_losses = []
        for batch in loader:
            p, x, mask, a, obj_x, obj_a = [t.to(device) for t in batch]
            optimizer.zero_grad()
            s_x, s_a = scores(net, p, x, mask, a, clauses, positive, k)
            gap = (obj_a + s_a) - (obj_x + s_x) if maximize else (obj_x - s_x) - (obj_a - s_a)
            loss = torch.relu(gap).mean()
            loss.backward()
            optimizer.step()
            batch_losses.append(loss.item())
        losses.append(str(round(np.mean(batch_losses), 5)))
        if (epoch + 1) % val_freq == 0:
            net.eval()
            accuracy = one_batch_accuracy(net, val_pairs, clauses, positive, k, maximize, device)
            net.train()
            if 1 - accuracy < best:
                best, best_state = 1 - accuracy, io.BytesIO()
                torch.save(net.state_dict(), best_state)
    if best_state is None:
        best_state = io.BytesIO()
        torch.save(net.state_dict(), best_state)
    best_state.seek(0)
    net.load_state_dict(torch.load(best_state, weights_only=True))
    net.eval()
    return net, losses, one_batch_accuracy(net, val_pairs, clauses, positive, k, maximize, device)
