function k = nearest_name(name, known)
%NEAREST_NAME  Which of the names KNOWN a mistyped NAME most likely meant.
%   K = NEAREST_NAME(NAME, KNOWN) is the index into the cell KNOWN of the name
%   nearest NAME, in any letter case, when at most a third of its letters (and
%   at least one) are inserted, deleted, changed or swapped with a neighbour to
%   make NAME (the optimal string alignment distance); of equally near names the
%   first. K is 0 when none is that near, or NAME is longer than 200 characters.
%   keyextract's gateway follows the same rule.
k = 0;
best = Inf;
if numel(name) > 200
  return;
end
for j = 1:numel(known)
  d = edit_distance(lower(name), lower(known{j}));
  if d < best && d <= max(1, floor(numel(known{j}) / 3))
    k = j;
    best = d;
  end
end
end

function d = edit_distance(a, b)
% Insertions, deletions, changes and swaps of neighbours that turn a into b.
m = numel(a);
n = numel(b);
D = zeros(m + 1, n + 1);
D(:, 1) = (0:m)';
D(1, :) = 0:n;
for i = 1:m
  for j = 1:n
    cost = double(a(i) ~= b(j));
    D(i + 1, j + 1) = min([D(i, j + 1) + 1, D(i + 1, j) + 1, D(i, j) + cost]);
    if i > 1 && j > 1 && a(i) == b(j - 1) && a(i - 1) == b(j)
      D(i + 1, j + 1) = min(D(i + 1, j + 1), D(i - 1, j - 1) + 1);
    end
  end
end
d = D(m + 1, n + 1);
end
