function score_side(d, scenes)
%SCORE_SIDE  keyverify with and without 'Score' on real matches of two pairs.
%   SCORE_SIDE(DIR, SCENES) takes the box pair of real_pairs.py (DIR/box1.png,
%   box2.png, box-H.txt, box-region.txt) and the wall pair of
%   bench/quality/scenes.sh (SCENES/graf1.png, graf3.png, graf1-graf3.txt, whose
%   homography is in 0-based pixels). For each it matches every frame of image 1
%   to its nearest neighbour in image 2 (KEYMATCH with 'Ratio' 1, R its distance
%   ratios), a match correct when the known homography takes it within 3 px, and
%   dilutes the set to 5 % correct with random pairs of frames that it takes
%   farther, their ratios drawn from those of the real wrong matches. Each set is
%   verified with seeds 0 ... 9, with 'Score' R and with uniform samples, and one
%   table line printed: found (status 'ok' and the corners of the region where
%   the homography holds within 10 px), wrong 'ok', the correct among the
%   inliers, and the median and largest time of a call (of 5) in ms.
S = [1 0 1; 0 1 1; 0 0 1];
pairs = {'box', fullfile(d, 'box1.png'), fullfile(d, 'box2.png'), load(fullfile(d, 'box-H.txt')), ...
         load(fullfile(d, 'box-region.txt'));
         'wall', fullfile(scenes, 'graf1.png'), fullfile(scenes, 'graf3.png'), ...
         S * load(fullfile(scenes, 'graf1-graf3.txt')) / S, []};
printf('| set | sampling | found | wrong ''ok'' | correct / inliers (median) | ms median / max |\n|---|---|---|---|---|---|\n');
for p = 1:rows(pairs)
  I1 = imread(pairs{p, 2});
  [F1, D1] = keyextract(I1);
  [F2, D2] = keyextract(imread(pairs{p, 3}));
  corners = pairs{p, 5};
  if isempty(corners)
    corners = [1 columns(I1) columns(I1) 1; 1 1 rows(I1) rows(I1)];
  end
  [M, ~, R] = keymatch(D1, D2, 'Ratio', 1);
  H = pairs{p, 4};
  good = transfer(H, F1(1:2, M(1, :)), F2(1:2, M(2, :))) <= 3;
  wrongR = R(~good);
  rand('twister', 5);
  need = round(nnz(good) / 0.05) - numel(good);
  A = [randi(columns(F1), 1, 3 * need); randi(columns(F2), 1, 3 * need)];
  A = A(:, transfer(H, F1(1:2, A(1, :)), F2(1:2, A(2, :))) > 3);
  A = A(:, 1:need);
  sets = {sprintf('%s, all nearest neighbours (%d, %.1f %% correct)', pairs{p, 1}, numel(good), 100 * mean(good)), ...
          M, R, good;
          sprintf('%s, diluted to 5 %% (%d)', pairs{p, 1}, columns(M) + need), ...
          [M, A], [R, wrongR(randi(numel(wrongR), 1, need))], [good, false(1, need)]};
  for s = 1:rows(sets)
    for scored = [true false]
      found = 0; wrong = 0; ms = zeros(1, 10); right = zeros(1, 10); inl = zeros(1, 10);
      for seed = 0:9
        opts = {'Seed', seed};
        if scored
          opts = [opts, {'Score', sets{s, 3}}];
        end
        t = zeros(1, 5);
        for r = 1:5
          a = tic;
          [T, ok, info] = keyverify(F1, F2, sets{s, 2}, opts{:});
          t(r) = toc(a);
        end
        ms(seed + 1) = 1000 * median(t);
        right(seed + 1) = nnz(ok & sets{s, 4});
        inl(seed + 1) = nnz(ok);
        if strcmp(info.status, 'ok')
          if max(sqrt(sum((apply(T, corners) - apply(H, corners)) .^ 2, 1))) < 10
            found = found + 1;
          else
            wrong = wrong + 1;
          end
        end
      end
      how = 'uniform';
      if scored
        how = '''Score'', R';
      end
      printf('| %s | %s | %d of 10 | %d | %d / %d | %.2f / %.2f |\n', sets{s, 1}, how, found, wrong, ...
             median(right), median(inl), median(ms), max(ms));
    end
  end
end
end

function y = apply(H, x)
p = H * [x; ones(1, columns(x))];
y = p(1:2, :) ./ p([3 3], :);
end

function e = transfer(H, x, y)
e = sqrt(sum((apply(H, x) - y) .^ 2, 1));
end
