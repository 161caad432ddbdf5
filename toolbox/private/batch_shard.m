function mine = batch_shard(cost, shard)
%BATCH_SHARD  The entries of one shard of keybatch's plan.
%   The entries of shard K of N ([K N]): the entries by falling cost, each given in
%   turn to the shard with the least work so far (the first of equals), so that
%   the shards take about the same time; of equal costs (pairs), entry K + 1,
%   K + 1 + N, ... as every shard's the same rule on every machine.
n = numel(cost);
if shard(2) == 1
  mine = 1:n;
  return;
end
[~, order] = sort(-cost);
if all(cost == cost(1))
  mine = sort(order(1 + shard(1):shard(2):n));
  return;
end
work = zeros(1, shard(2));
take = false(1, n);
for k = 1:n
  [~, s] = min(work);
  work(s) = work(s) + cost(order(k));
  take(order(k)) = s == shard(1) + 1;
end
mine = find(take);
end
