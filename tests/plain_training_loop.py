"""The clause network's training loop in plain torch, written out step by step:
the reference that the clause-weight model's training must match under the
same seed, and the baseline of the training benchmark."""

import numpy as np
import torch
from scipy.special import binom
from torch.optim import Adam
from torch.utils.data import DataLoader, TensorDataset

from tovarin.optimization.TovarinModel.Architectures import Net_FF_binary
from tovarin.utils.utils import helper_function1, helper_function2


def encode(X, X_mask, categories=None, offset=0):
    """Encoded solutions and masks: binary rows as they are, categorical values
    one-hot with `categories` bits per element."""
    if categories is None:
        return np.array(X, dtype=float), np.array(X_mask, dtype=float)
    onehot = np.eye(categories)[np.asarray(X, dtype=int) - offset].reshape(len(X), -1)
    return onehot, np.repeat(X_mask, categories, axis=1)


def clause_targets(x, clauses, k, buffer):
    """Per row and clause: the buffered clause value and the loss weight
    (2**k - 1 on false clauses, 1 on true ones)."""
    false = (2 * x - 1) @ clauses == -k
    target = torch.where(false, 0.0, 1.0)
    weight = torch.where(false, 2**k - 1.0, 1.0)
    return target * (1 - 2 * buffer) + buffer, weight


def train(P, X_enc, mask_enc, *, k=2, nHiddens=(128, 128, 128), nEpochs=100, batchSize=500, lr=0.0013,
          filterSize=3, intraBatchOptimization=True, buffer=0.01):
    """Trains a new Net_FF_binary from torch's current random state; returns the
    network and the mean batch loss of each epoch."""
    n = X_enc.shape[1]
    num_clauses = 2**k * int(binom(n, k))
    net = Net_FF_binary(list(nHiddens), P.shape[1], num_clauses, custom_neural_module=(None, False))
    net.train()
    optimizer = Adam(net.parameters(), lr=lr)
    clauses = torch.tensor(helper_function1(n, k), dtype=torch.float32)
    clause_bits = clauses.abs()
    membership = torch.tensor(helper_function2(n, k)[1], dtype=torch.float32)
    # Clauses of a row that hold one given present bit; a row with fewer
    # than k present bits has all its clauses masked and divides by 1.
    per_bit = np.maximum(np.trunc(binom(mask_enc.sum(axis=1) - 1, k - 1)), 1).reshape(-1, 1)
    tensors = (torch.tensor(a, dtype=torch.float32) for a in (P, X_enc, mask_enc, per_bit))
    loader = DataLoader(TensorDataset(*tensors), batch_size=batchSize, shuffle=True)
    epoch_losses = []
    for _ in range(nEpochs):
        losses = []
        for p, x, mask, c in loader:
            if len(p) == 1:
                continue
            target, weight = clause_targets(x, clauses, k, buffer)
            inside = (mask @ clause_bits == k).int()
            optimizer.zero_grad()
            scores = ((net(p) - target).abs() * weight * inside) @ membership / c
            if intraBatchOptimization:
                top = torch.topk(scores.flatten(), filterSize * len(p)).values
            else:
                top = torch.topk(scores, filterSize).values
            loss = top.mean()
            loss.backward()
            optimizer.step()
            losses.append(loss.item())
        epoch_losses.append(float(np.mean(losses)))
    return net, epoch_losses
