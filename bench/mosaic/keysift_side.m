% keysift_side.m - keymosaic on the views of the mosaic bench: octave-cli
% keysift_side.m MEXDIR TOOLBOX VIEWDIR OUT.png BLEND. Prints one line 'keysift
% SECONDS ROWS COLS PROJECTION' (the time of keymosaic alone, the images read
% before) and one with the time of each stage.
args = argv();
addpath(args{1});
addpath(args{2});
d = args{3};
names = strsplit(strtrim(fileread(fullfile(d, 'views.txt'))));
imgs = cell(1, numel(names));
for k = 1:numel(names)
  imgs{k} = imread(fullfile(d, names{k}));
end
t = tic;
[P, info] = keymosaic(imgs, 'Blend', args{5});
t = toc(t);
imwrite(P, args{4});
fprintf('keysift %.3f %d %d %s\n', t, size(P, 1), size(P, 2), info.projection);
s = info.time;
fprintf('stages features %.2f matching %.2f registration %.2f warp %.2f blend %.2f left %d\n', ...
        s.features, s.matching, s.registration, s.warp, s.blend, numel(info.left));
