function rows = significance(d, out)
%SIGNIFICANCE  keyverify's status on unrelated and on related image pairs.
%   ROWS = SIGNIFICANCE(DIR, OUTFILE) reads the pairs that
%   bench/quality/make_pairs.py wrote into DIR (DIR/pairs.txt: each scene's grey
%   image against its views turned, scaled, blurred, noised and JPEG-compressed),
%   extracts the features of every image with KEYEXTRACT, matches with KEYMATCH
%   (ratio 0.8) and verifies with KEYVERIFY with each model (its defaults
%   otherwise) on
%     related    every pair of DIR/pairs.txt (two views of one scene),
%     unrelated  every pair of two different scenes,
%     crops      every pair of quarters of the scenes' images (the four quarters
%                of an image do not overlap: two quarters show different parts
%                of one scene, or of two).
%   A crop pair that comes out 'ok' is checked on its pixels: the median
%   correlation of the grey values of 31 x 31 patches around the inliers in the
%   one quarter with those of the other where the fitted map puts them (near 1
%   where the image repeats itself, as a texture made of copied patches does;
%   near 0 for the inliers chance gives).
%   Writes one line per pair to OUTFILE (kind, pair, matches, and for each model
%   its status, the inliers of its best model and the distinct inliers it needed),
%   and prints the summary per kind and model, every line of a kind other than
%   crops, and the crop lines with a model found or weak. ROWS is a cell array of
%   the lines' fields.
models = {'homography', 'fundamental', 'affine', 'similarity'};
pairs = strsplit(strtrim(fileread(fullfile(d, 'pairs.txt'))), char(10));
related = cell(numel(pairs), 2);
for p = 1:numel(pairs)
  w = strsplit(strtrim(pairs{p}), ' ');
  related(p, :) = w(1:2);
end
scenes = unique(related(:, 1))';
images = struct();
for n = unique(related(:))'
  images.(key(n{1})) = imread(fullfile(d, [n{1} '.png']));
end
for n = scenes
  I = images.(key(n{1}));
  [h, w] = size(I);
  hh = floor(h / 2);
  hw = floor(w / 2);
  images.(key([n{1} '-tl'])) = I(1:hh, 1:hw);
  images.(key([n{1} '-tr'])) = I(1:hh, hw + 1:w);
  images.(key([n{1} '-bl'])) = I(hh + 1:h, 1:hw);
  images.(key([n{1} '-br'])) = I(hh + 1:h, hw + 1:w);
end
feat = struct();
for n = fieldnames(images)'
  [f, ds] = keyextract(images.(n{1}));
  feat.(n{1}) = struct('f', f, 'd', ds);
end
list = [repmat({'related'}, size(related, 1), 1) related];
for i = 1:numel(scenes)
  for j = i + 1:numel(scenes)
    list(end + 1, :) = {'unrelated', scenes{i}, scenes{j}}; %#ok<AGROW>
  end
end
quarters = {};
for n = scenes
  quarters = [quarters strcat(n{1}, {'-tl', '-tr', '-bl', '-br'})]; %#ok<AGROW>
end
for i = 1:numel(quarters)
  for j = i + 1:numel(quarters)
    list(end + 1, :) = {'crops', quarters{i}, quarters{j}}; %#ok<AGROW>
  end
end

rows = cell(size(list, 1), 4 + 3 * numel(models));
lines = cell(size(list, 1), 1);
for p = 1:size(list, 1)
  A = feat.(key(list{p, 2}));
  B = feat.(key(list{p, 3}));
  M = keymatch(A.d, B.d, 'Ratio', 0.8);
  line = sprintf('%-9s %-36s %5d', list{p, 1}, [list{p, 2} ' ' list{p, 3}], size(M, 2));
  rows(p, 1:3) = {list{p, 1}, [list{p, 2} ' ' list{p, 3}], size(M, 2)};
  note = '';
  for m = 1:numel(models)
    [T, ok, info] = keyverify(A.f, B.f, M, 'Model', models{m});
    rows(p, 3 + 3 * m - 2:3 + 3 * m) = {info.status, info.support, info.required};
    line = [line sprintf('  %-7s %4d/%-4d', info.status, info.support, info.required)]; %#ok<AGROW>
    if strcmp(list{p, 1}, 'crops') && strcmp(info.status, 'ok') && isempty(note) && ~strcmp(models{m}, 'fundamental')
      note = sprintf('  patches at the inliers agree: r = %.3f', agreement(images.(key(list{p, 2})), ...
                     images.(key(list{p, 3})), T, A.f, M, ok));
    end
  end
  rows{p, end} = note;
  lines{p} = [line note];
end
head = sprintf('%-9s %-36s %5s', 'kind', 'pair', 'match');
for m = 1:numel(models)
  head = [head sprintf('  %-17s', [models{m} ' s/r'])]; %#ok<AGROW>
end
fid = fopen(out, 'w');
fprintf(fid, '%s\n', head, lines{:});
fclose(fid);

kinds = {'related', 'unrelated', 'crops'};
disp('summary: pairs, and how many came out ok / weak / degenerate / nomodel / toofew');
for k = 1:numel(kinds)
  sel = strcmp(rows(:, 1), kinds{k});
  for m = 1:numel(models)
    st = rows(sel, 3 * m + 1);
    fprintf('  %-9s %-11s %4d pairs: ok %4d  weak %4d  degenerate %4d  nomodel %4d  toofew %4d\n', ...
           kinds{k}, models{m}, nnz(sel), nnz(strcmp(st, 'ok')), nnz(strcmp(st, 'weak')), ...
           nnz(strcmp(st, 'degenerate')), nnz(strcmp(st, 'nomodel')), nnz(strcmp(st, 'toofew')));
  end
end
disp('pairs (status support/required per model; crops only where a model is ok or weak):');
disp(head);
for p = 1:size(list, 1)
  st = rows(p, 4:3:3 * numel(models) + 1);
  if ~strcmp(list{p, 1}, 'crops') || any(strcmp(st, 'ok') | strcmp(st, 'weak'))
    disp(lines{p});
  end
end
end

function r = agreement(A, B, T, F1, M, ok)
% the median correlation of the grey values of 31 x 31 patches of A around the
% inliers with those of B where T puts them (bilinear)
A = double(A);
B = double(B);
[dx, dy] = meshgrid(-15:15);
rs = [];
for k = find(ok)
  x = F1(1, M(1, k)) + dx(:)';
  y = F1(2, M(1, k)) + dy(:)';
  if any(x < 1 | x > size(A, 2) | y < 1 | y > size(A, 1))
    continue;
  end
  p = T * [x; y; ones(1, numel(x))];
  b = interp2(B, p(1, :) ./ p(3, :), p(2, :) ./ p(3, :), 'linear');
  if all(isfinite(b))
    c = corrcoef(interp2(A, x, y, 'linear'), b);
    rs(end + 1) = c(1, 2); %#ok<AGROW>
  end
end
r = median(rs);
end

function k = key(name)
k = ['x' regexprep(name, '[^A-Za-z0-9]', '_')];
end
