function retrieval_side(out, repeat, match_pairs)
% RETRIEVAL_SIDE(OUT, REPEAT, MATCH_PAIRS) - the Octave side of bench/retrieval/run.sh:
% features of OUT/images (keybatch), keyimagepairs' pairs and times, keymatch's
% time per pair on MATCH_PAIRS random pairs ('all': every pair), and the table.
list = fullfile(out, 'images', 'list.txt');
feat = fullfile(out, 'features');
S = keybatch('extract', list, feat, 'Verbose', false);
if S.failed > 0
  error('retrieval_side: %d images failed, see %s', S.failed, S.log);
end
fid = fopen(fullfile(out, 'truth.txt'));
tr = textscan(fid, '%s %s', 'Delimiter', "\t");
fclose(fid);
names = tr{1};
[~, ~, scene] = unique(tr{2});
scene = scene(:)';
n = numel(names);
D = cell(1, n);
for i = 1:n
  F = load(fullfile(feat, [names{i} '.mat']));
  D{i} = F.descrs;
end
counts = cellfun(@(d) size(d, 2), D);
[a, b] = find(triu(bsxfun(@eq, scene', scene), 1));
truth = sortrows([a b]);
all_pairs = n * (n - 1) / 2;
printf('bench/retrieval: %d images of %d scenes, %d descriptors (median %d an image), %d true pairs of %d\n\n', ...
       n, max(scene), sum(counts), median(counts), rows(truth), all_pairs);

% matching every pair: keymatch on a random sample of the pairs (or on all of them)
[I, J] = find(triu(true(n), 1));
if strcmp(match_pairs, 'all')
  sel = 1:all_pairs;
else
  s = rand('state');
  rand('state', 19);
  sel = randperm(all_pairs, min(all_pairs, str2double(match_pairs)));
  rand('state', s);
end
t_all = zeros(1, 2);   % all threads, one thread
labels = {'all', '1'};
for w = 1:2
  opt = {};
  if w == 2
    opt = {'Threads', 1};
  end
  t0 = tic;
  for k = sel
    keymatch(D{I(k)}, D{J(k)}, opt{:});
  end
  t_all(w) = toc(t0) / numel(sel) * all_pairs;
end

printf('| method | K | threads | pairs | recall of true pairs | precision | time (s) | time / matching every pair (same threads) |\n');
printf('|---|---|---|---|---|---|---|---|\n');
for w = 1:2
  printf('| matching every pair (keymatch; %d pairs timed) | - | %s | %d | 1.0000 | %.4f | %.1f | 1 |\n', ...
         numel(sel), labels{w}, all_pairs, rows(truth) / all_pairs, t_all(w));
end
for row = [3 0; 5 0; 10 0; 5 1]'
  K = row(1);
  args = {'Method', 'retrieval', 'Neighbours', K};
  threads = 'all';
  w = 1 + row(2);
  if row(2)
    args = [args, {'Threads', 1}];
    threads = '1';
  end
  t = zeros(1, repeat);
  for r = 1:repeat
    t0 = tic;
    P = keyimagepairs(D, args{:});
    t(r) = toc(t0);
  end
  hit = ismember(truth, P', 'rows');
  good = sum(scene(P(1, :)) == scene(P(2, :)));
  printf('| keyimagepairs retrieval | %d | %s | %d | %.4f | %.4f | %.3f | %.4f |\n', K, threads, columns(P), ...
         mean(hit), good / columns(P), median(t), median(t) / t_all(w));
end
printf('\nkeymatch: %.2f ms a pair on all threads, %.2f on one (means over %d pairs); keyimagepairs: medians of %d runs on the descriptors in memory\n', ...
       1000 * t_all(1) / all_pairs, 1000 * t_all(2) / all_pairs, numel(sel), repeat);
end
